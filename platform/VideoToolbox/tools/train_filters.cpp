// Trains the learned luma filters by least squares and writes them as the table the scaler
// compiles in (learned_filters.inc). See `retrain` beside this file for the photos and the
// command.
//
// Each photo is reduced by area averaging to frame sizes a player shows, whole and cut to closer
// views, each as it is and mirrored (the high-resolution truth), then by each scale factor again (the input the scaler
// gets). That input also goes through libx264, as a player's frames have, at a spread of CRFs and
// presets: as key frames, and as the predicted frames of a slow pan coded as a clip. The clean
// inputs train the first filter bank, the one for clean frames; the coded inputs train the banks
// for lightly and heavily coded frames, by their blockiness, as the scaler chooses between them. For every output sample, the 6 x 6 input block around it and the true
// value go into the normal equations of its bucket: output phase (vertical, horizontal) and
// gradient class of its cell. Each bucket is solved with its coefficients summing to 1 and pulled
// towards its phase's filter over all classes, so rare classes get that filter rather than noise.
#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "../src/blockiness.hpp"
#include "../src/gradient_hash.hpp"
#include "../src/learned_filters.hpp"
#include "../src/learned_upscaler.hpp"
#include "codec_frames.hpp"
#include "luma_images.hpp"
#include "photo_quality.hpp"

namespace {

using vt::kFilterSize;
using vt::kHashCount;

struct Factor {
  float factor;
  int phases;
  int multiple;  // high-resolution sides are cut to a multiple of this, so the ratio is exact
  const char* name;
};
constexpr Factor kFactors[] = {{1.5f, 3, 3, "1_5"}, {2.0f, 2, 2, "2"}, {4.0f, 4, 4, "4"}};
// The whole photo at these frame widths, each a scale of its detail (1600 added 0.01 to 0.03 dB
// held out on most packages and inputs).
constexpr int kFrameWidths[] = {1280, 1600, 1920, 2560};
// Besides the whole photo, cuts of it at the first frame width, as a player shows a zoomed view:
// the share of the photo's width each takes and where its centre lies (shares of the free room).
struct Cut {
  double share, x, y;
};
constexpr Cut kCuts[] = {{0.6, 0.5, 0.5}, {0.75, 0.15, 0.8}};
constexpr std::size_t kFramesPerPhoto = std::size(kFrameWidths) + std::size(kCuts);
// The whole photo at the first frame width also goes in as a slow pan of this many frames, coded
// as one clip, so that the coded bank learns from predicted frames as well as key frames; the
// first frame, a key frame like the other coded copies, is left out.
constexpr int kPanFrames = 4;
// The pan's step per frame in pixels of the frame, across and down: slow, and never whole pixels.
constexpr double kPanStep[2] = {0.45, 0.2};
// Share of samples kept, by strength class: flat areas are plentiful and easy.
constexpr double kKeep[vt::kStrengthBins] = {0.04, 0.2, 0.5};
// Pseudo-samples of the phase's statistics added to each bucket.
constexpr double kShrink = 16;
// Each frame goes in clean and through libx264 this many times, the CRFs and presets taken in
// turn from these lists; the pan takes the next turn.
constexpr int kCodedCopies = 2;
constexpr int kCrfs[] = {18, 21, 24, 27, 30, 33};
const char* const kPresets[] = {"veryfast", "medium", "slow"};
// The blockiness for which each bank applies alone: the clean one up to the first, the banks for
// coded frames, lightly and then heavily coded, at the others, and blends between. Clean inputs
// train the first bank; a coded input trains the coded banks either side of its blockiness, each
// sample going to one of them with the share the blend would give it (about 0.6 is libx264's key
// frames at CRF 18, 1.0 at CRF 21, 1.35 at CRF 30).
constexpr float kBankBlockiness[] = {0.15f, 0.55f, 1.3f};
constexpr int kBankCount = int(std::size(kBankBlockiness));

// Where a blockiness sends an input: 0 to the clean bank alone, 1 to a blend with it, 2 to the
// coded banks alone.
int routeOf(float blockiness) {
  return blockiness <= kBankBlockiness[0] ? 0 : blockiness < kBankBlockiness[1] ? 1 : 2;
}

// The coded bank below a coded input's blockiness, and the share of its samples that go to the
// one above.
struct CodedBanks {
  int below;
  double above;
};
CodedBanks codedBanksOf(float blockiness) {
  for (int b = 1; b + 1 < kBankCount; ++b) {
    if (blockiness < kBankBlockiness[b + 1]) {
      return {b, std::clamp(double(blockiness - kBankBlockiness[b]) / (kBankBlockiness[b + 1] - kBankBlockiness[b]), 0.0, 1.0)};
    }
  }
  return {kBankCount - 1, 0};
}
constexpr const char* kRoutes[] = {"the clean bank", "a blend", "the coded bank"};

struct Bucket {
  std::array<double, kFilterSize * kFilterSize> ata{};
  std::array<double, kFilterSize> atb{};
  double count = 0;
  double yy = 0;
};

struct Stats {
  std::vector<Bucket> buckets;  // [phase y][phase x][class]
};

struct Frame {
  int width, height;
  std::vector<std::uint8_t> pixels;
  // The frames of a pan that starts here, when this frame has one (kPanFrames of them).
  std::vector<std::vector<std::uint8_t>> pan;
};

// The frames of a photo, by their number in the photo (0 .. kFramesPerPhoto - 1); sizes the
// photo is too small for are left out.
std::vector<std::pair<std::size_t, Frame>> framesOf(const std::string& path, bool withPan) {
  const vt::tools::LumaImage photo = vt::tools::loadLuma(path);
  std::vector<std::pair<std::size_t, Frame>> frames;
  if (photo.height > photo.width) return frames;  // portrait versions repeat a landscape photo
  for (std::size_t k = 0; k < std::size(kFrameWidths); ++k) {
    const int width = kFrameWidths[k];
    if (photo.width < width * 1.2) continue;
    const int height = int(std::lround(double(photo.height) * width / photo.width));
    Frame frame{width, height, vt::tools::toBytes(vt::tools::areaAverage(photo, width, height)), {}};
    if (withPan && frames.empty()) {
      // A cut of 94% of the photo moving from its top-left corner.
      const double cutWidth = 0.94 * photo.width, cutHeight = 0.94 * photo.height;
      const double step = double(photo.width) / width;
      for (int t = 0; t < kPanFrames; ++t) {
        frame.pan.push_back(vt::tools::toBytes(vt::tools::areaAverage(photo, 0.01 * photo.width + t * kPanStep[0] * step,
                                                                      0.01 * photo.height + t * kPanStep[1] * step,
                                                                      cutWidth, cutHeight, width, height)));
      }
    }
    frames.emplace_back(k, std::move(frame));
  }
  const int width = kFrameWidths[0];
  for (std::size_t k = 0; k < std::size(kCuts); ++k) {
    const Cut& cut = kCuts[k];
    const double cutWidth = cut.share * photo.width, cutHeight = cut.share * photo.height;
    if (cutWidth < width * 1.2) continue;
    const int height = int(std::lround(double(photo.height) * width / photo.width));
    frames.emplace_back(std::size(kFrameWidths) + k,
                        Frame{width, height,
                              vt::tools::toBytes(vt::tools::areaAverage(photo, (photo.width - cutWidth) * cut.x,
                                                                        (photo.height - cutHeight) * cut.y, cutWidth,
                                                                        cutHeight, width, height)),
                              {}});
  }
  return frames;
}

// The frame and its pan mirrored left to right.
Frame mirrorOf(const Frame& frame) {
  Frame m = frame;
  auto flip = [&](std::vector<std::uint8_t>& pixels) {
    for (int y = 0; y < frame.height; ++y) {
      const auto row = pixels.begin() + std::ptrdiff_t(y) * frame.width;
      std::reverse(row, row + frame.width);
    }
  };
  flip(m.pixels);
  for (auto& p : m.pan) flip(p);
  return m;
}

// The scaler's input for a frame: the frame cut to whole multiples, reduced by the factor.
struct Pair {
  int hrWidth, hrHeight, lrWidth, lrHeight;
  const std::uint8_t* hr;
  std::ptrdiff_t hrStride;
  std::vector<std::uint8_t> lr;
};

// The codec settings of coded copy `copy` of the n-th input.
vt::tools::CodecSettings codedCopy(std::size_t n, int copy) {
  vt::tools::CodecSettings settings;
  const std::size_t turn = n * kCodedCopies + std::size_t(copy);
  settings.crf = kCrfs[turn % std::size(kCrfs)];
  settings.preset = kPresets[(turn / std::size(kCrfs) + n) % std::size(kPresets)];
  return settings;
}

// `pixels` is a frame of `frame`'s size: the frame itself or one of its pan.
Pair pairOf(const Frame& frame, const std::vector<std::uint8_t>& pixels, const Factor& f) {
  Pair p;
  p.hrWidth = frame.width / f.multiple * f.multiple;
  p.hrHeight = frame.height / f.multiple * f.multiple;
  p.lrWidth = int(std::lround(p.hrWidth / f.factor));
  p.lrHeight = int(std::lround(p.hrHeight / f.factor));
  vt::tools::LumaImage hr{p.hrWidth, p.hrHeight, {}};
  hr.pixels.reserve(std::size_t(p.hrWidth) * p.hrHeight);
  for (int y = 0; y < p.hrHeight; ++y) {
    for (int x = 0; x < p.hrWidth; ++x) hr.pixels.push_back(pixels[std::size_t(y) * frame.width + x]);
  }
  p.lr = vt::tools::toBytes(vt::tools::areaAverage(hr, p.lrWidth, p.lrHeight));
  p.hr = pixels.data();
  p.hrStride = frame.width;
  return p;
}

void hashAll(vt::GradientHasher& hasher, const Pair& p, const vt::HashThresholds* thresholds) {
  const vt::SourcePlane plane{p.lr.data(), p.lrWidth, p.lrWidth, p.lrHeight};
  hasher.padRows(plane, 0, p.lrHeight);
  hasher.gradientRows(0, hasher.gradientRowCount());
  if (thresholds != nullptr) hasher.hashRows(0, hasher.cellRowCount(), *thresholds);
}

// Thresholds at the thirds of strength and coherence over a sample of cells, per factor.
std::vector<vt::HashThresholds> thresholdsFor(const std::vector<std::string>& photos) {
  constexpr std::size_t kFactorCount = std::size(kFactors);
  std::vector<std::vector<float>> strength(kFactorCount), coherence(kFactorCount);
  for (std::size_t i = 0; i < photos.size(); i += 3) {
    for (const auto& [number, frame] : framesOf(photos[i], false)) {
      if (number >= std::size(kFrameWidths)) continue;  // the thresholds come from whole photos
      for (std::size_t k = 0; k < kFactorCount; ++k) {
        const Pair p = pairOf(frame, frame.pixels, kFactors[k]);
        vt::GradientHasher hasher(p.lrWidth, p.lrHeight);
        hashAll(hasher, p, nullptr);
        std::vector<vt::CellFeatures> features;
        hasher.featureRows(1, hasher.cellRowCount() - 1, features);
        for (std::size_t n = 0; n < features.size(); n += 7) {
          strength[k].push_back(features[n].strength);
          coherence[k].push_back(features[n].coherence);
        }
      }
    }
  }
  auto at = [](std::vector<float>& v, double q) {
    if (v.empty()) throw std::runtime_error("no photos to set the thresholds");
    auto nth = v.begin() + std::ptrdiff_t(q * double(v.size() - 1));
    std::nth_element(v.begin(), nth, v.end());
    return *nth;
  };
  std::vector<vt::HashThresholds> result(kFactorCount);
  for (std::size_t k = 0; k < kFactorCount; ++k) {
    result[k].strength[0] = at(strength[k], 1.0 / 3);
    result[k].strength[1] = at(strength[k], 2.0 / 3);
    result[k].coherence[0] = at(coherence[k], 1.0 / 3);
    result[k].coherence[1] = at(coherence[k], 2.0 / 3);
  }
  return result;
}

// Each kept sample goes to `stats`, or with chance `toOther` to `other`.
void accumulate(Stats& stats, Stats* other, double toOther, const Factor& f, const vt::HashThresholds& thresholds,
                const Pair& p, std::mt19937& random) {
  vt::GradientHasher hasher(p.lrWidth, p.lrHeight);
  hashAll(hasher, p, &thresholds);
  const std::vector<vt::AxisSample> rows = vt::axisSamples(p.lrHeight, p.hrHeight, f.phases);
  const std::vector<vt::AxisSample> columns = vt::axisSamples(p.lrWidth, p.hrWidth, f.phases);
  std::uniform_real_distribution<double> coin(0, 1);
  double x[kFilterSize];
  for (int oy = 0; oy < p.hrHeight; ++oy) {
    const vt::AxisSample& r = rows[std::size_t(oy)];
    const std::uint8_t* hashes = hasher.hashes(r.cell);
    const std::uint8_t* top = hasher.padded(r.cell - 2);
    for (int ox = 0; ox < p.hrWidth; ++ox) {
      const vt::AxisSample& c = columns[std::size_t(ox)];
      const int hash = hashes[c.cell];
      const int strengthBin = (hash / vt::kCoherenceBins) % vt::kStrengthBins;
      if (coin(random) >= kKeep[strengthBin]) continue;
      // Centred on the block mean: with coefficients summing to 1 the mean drops out, and the
      // equations are far better conditioned.
      double mean = 0;
      for (int i = 0; i < vt::kFilterTaps; ++i) {
        for (int j = 0; j < vt::kFilterTaps; ++j) {
          x[i * vt::kFilterTaps + j] = top[i * hasher.paddedStride() + c.cell - 2 + j];
          mean += x[i * vt::kFilterTaps + j];
        }
      }
      mean /= kFilterSize;
      for (double& v : x) v -= mean;
      const double y = p.hr[std::size_t(oy) * p.hrStride + ox] - mean;
      Bucket& b = (other != nullptr && coin(random) < toOther ? *other : stats).buckets[std::size_t((r.phase * f.phases + c.phase) * kHashCount + hash)];
      for (int i = 0; i < kFilterSize; ++i) {
        double* row = &b.ata[std::size_t(i) * kFilterSize];
        const double xi = x[i];
        for (int j = 0; j < kFilterSize; ++j) row[j] += xi * x[j];
        b.atb[std::size_t(i)] += xi * y;
      }
      b.count += 1;
      b.yy += y * y;
    }
  }
}

// Solves (A + ridge) w = b by Cholesky, then moves w along the all-ones direction so that its
// coefficients sum to 1 (the centred equations cannot see that direction).
std::array<double, kFilterSize> solve(std::array<double, kFilterSize * kFilterSize> a,
                                      std::array<double, kFilterSize> b) {
  double trace = 0;
  for (int i = 0; i < kFilterSize; ++i) trace += a[std::size_t(i) * kFilterSize + i];
  const double ridge = 1e-4 * trace / kFilterSize + 1e-9;
  for (int i = 0; i < kFilterSize; ++i) a[std::size_t(i) * kFilterSize + i] += ridge;
  const int n = kFilterSize;
  for (int j = 0; j < n; ++j) {
    double d = a[std::size_t(j) * n + j];
    for (int k = 0; k < j; ++k) d -= a[std::size_t(j) * n + k] * a[std::size_t(j) * n + k];
    d = std::sqrt(std::max(d, 1e-12));
    a[std::size_t(j) * n + j] = d;
    for (int i = j + 1; i < n; ++i) {
      double s = a[std::size_t(i) * n + j];
      for (int k = 0; k < j; ++k) s -= a[std::size_t(i) * n + k] * a[std::size_t(j) * n + k];
      a[std::size_t(i) * n + j] = s / d;
    }
  }
  std::array<double, kFilterSize> w{};
  for (int i = 0; i < n; ++i) {
    double s = b[std::size_t(i)];
    for (int k = 0; k < i; ++k) s -= a[std::size_t(i) * n + k] * w[std::size_t(k)];
    w[std::size_t(i)] = s / a[std::size_t(i) * n + i];
  }
  for (int i = n - 1; i >= 0; --i) {
    double s = w[std::size_t(i)];
    for (int k = i + 1; k < n; ++k) s -= a[std::size_t(k) * n + i] * w[std::size_t(k)];
    w[std::size_t(i)] = s / a[std::size_t(i) * n + i];
  }
  double sum = 0;
  for (double v : w) sum += v;
  for (double& v : w) v += (1 - sum) / kFilterSize;
  return w;
}

// Fixed point with the sum exactly one: the rounding left over goes to the largest coefficient.
std::array<std::int16_t, kFilterSize> quantize(const std::array<double, kFilterSize>& w) {
  std::array<std::int16_t, kFilterSize> q{};
  int sum = 0, largest = 0;
  for (int i = 0; i < kFilterSize; ++i) {
    q[std::size_t(i)] = std::int16_t(std::clamp(std::lround(w[std::size_t(i)] * vt::kFilterOne), -30000L, 30000L));
    sum += q[std::size_t(i)];
    if (std::abs(w[std::size_t(i)]) > std::abs(w[std::size_t(largest)])) largest = i;
  }
  q[std::size_t(largest)] = std::int16_t(q[std::size_t(largest)] + (vt::kFilterOne - sum));
  return q;
}

struct Trained {
  std::size_t factor;  // in kFactors
  int bank;
  vt::HashThresholds thresholds;
  std::vector<std::array<std::int16_t, kFilterSize>> filters;
  double samples;
  double rmsBefore;  // of the centred target: the block mean as the prediction
  double rmsAfter;   // of the trained filters on their own training samples
};

Trained solveFactor(const Factor& f, Stats& all) {
  Trained result{};
  double errorAfter = 0, total = 0, energy = 0;
  for (int phase = 0; phase < f.phases * f.phases; ++phase) {
    Bucket pooled;
    for (int h = 0; h < kHashCount; ++h) {
      const Bucket& b = all.buckets[std::size_t(phase * kHashCount + h)];
      for (std::size_t i = 0; i < b.ata.size(); ++i) pooled.ata[i] += b.ata[i];
      for (std::size_t i = 0; i < b.atb.size(); ++i) pooled.atb[i] += b.atb[i];
      pooled.count += b.count;
    }
    for (int h = 0; h < kHashCount; ++h) {
      const Bucket& b = all.buckets[std::size_t(phase * kHashCount + h)];
      std::array<double, kFilterSize * kFilterSize> a = b.ata;
      std::array<double, kFilterSize> rhs = b.atb;
      const double weight = pooled.count > 0 ? kShrink / pooled.count : 0;
      for (std::size_t i = 0; i < a.size(); ++i) a[i] += weight * pooled.ata[i];
      for (std::size_t i = 0; i < rhs.size(); ++i) rhs[i] += weight * pooled.atb[i];
      const std::array<double, kFilterSize> w = solve(a, rhs);
      result.filters.push_back(quantize(w));
      // Residual on the bucket's own samples: w'Aw - 2w'b + y'y.
      double quadratic = 0, linear = 0;
      for (int i = 0; i < kFilterSize; ++i) {
        linear += w[std::size_t(i)] * b.atb[std::size_t(i)];
        for (int j = 0; j < kFilterSize; ++j) {
          quadratic += w[std::size_t(i)] * b.ata[std::size_t(i) * kFilterSize + j] * w[std::size_t(j)];
        }
      }
      errorAfter += quadratic - 2 * linear + b.yy;
      total += b.count;
      energy += b.yy;
    }
  }
  result.samples = total;
  result.rmsBefore = total > 0 ? std::sqrt(energy / total) : 0;
  result.rmsAfter = total > 0 ? std::sqrt(std::max(errorAfter, 0.0) / total) : 0;
  return result;
}

// Every photo is decoded once and serves all factors; threads take every n-th photo and their
// sums are added in a fixed order, so a run gives the same table every time.
std::vector<Trained> train(const std::vector<std::string>& photos, int threads, const std::vector<bool>& factors) {
  constexpr std::size_t kFactorCount = std::size(kFactors);
  const std::vector<vt::HashThresholds> thresholds = thresholdsFor(photos);
  std::vector<std::vector<Stats>> perThread(static_cast<std::size_t>(threads));
  // Inputs per route that their blockiness gives them, clean ones first and then coded ones, per
  // thread, so that the counts show how well the estimate parts them.
  std::vector<std::array<double, 2 * std::size(kRoutes)>> routed(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::vector<Stats>& stats = perThread[std::size_t(t)];
      stats.resize(kFactorCount * kBankCount);
      for (std::size_t k = 0; k < stats.size(); ++k) {
        const Factor& f = kFactors[k / kBankCount];
        stats[k].buckets.resize(std::size_t(f.phases) * f.phases * kHashCount);
      }
      for (std::size_t i = std::size_t(t); i < photos.size(); i += std::size_t(threads)) {
        std::mt19937 random(unsigned(i * 7919 + 17));
        for (const auto& [number, original] : framesOf(photos[i], true)) {
          // Each frame goes in as it is and mirrored left to right, which a photo may as well have
          // been: twice the structures for every class to learn from (held out, 0.01 to 0.06 dB
          // more on coded frames). The mirrored copy takes other codec settings.
          for (const bool mirrored : {false, true}) {
            const Frame frame = mirrored ? mirrorOf(original) : original;
            for (std::size_t k = 0; k < kFactorCount; ++k) {
              if (!factors[k]) continue;
              const std::size_t n =
                  ((mirrored ? photos.size() : 0) + i) * kFramesPerPhoto * kFactorCount + number * kFactorCount + k;
              auto add = [&](const Pair& p, bool coded) {
                const float blockiness = vt::blockiness({p.lr.data(), p.lrWidth, p.lrWidth, p.lrHeight});
                const int route = routeOf(blockiness);
                routed[std::size_t(t)][std::size_t(coded) * std::size(kRoutes) + std::size_t(route)] += 1;
                const CodedBanks banks = coded ? codedBanksOf(blockiness) : CodedBanks{0, 0};
                Stats* above = banks.above > 0 ? &stats[k * kBankCount + std::size_t(banks.below) + 1] : nullptr;
                accumulate(stats[k * kBankCount + std::size_t(banks.below)], above, banks.above, kFactors[k],
                           thresholds[k], p, random);
              };
              Pair p = pairOf(frame, frame.pixels, kFactors[k]);
              const std::vector<std::uint8_t> clean = p.lr;
              for (int copy = 0; copy <= kCodedCopies; ++copy) {
                if (copy > 0) {
                  p.lr = vt::tools::throughCodec({clean}, p.lrWidth, p.lrHeight, codedCopy(n, copy - 1)).front();
                }
                add(p, copy > 0);
              }
              if (frame.pan.empty()) continue;
              std::vector<Pair> pan;
              std::vector<std::vector<std::uint8_t>> inputs;
              for (const std::vector<std::uint8_t>& pixels : frame.pan) {
                pan.push_back(pairOf(frame, pixels, kFactors[k]));
                inputs.push_back(pan.back().lr);
              }
              inputs = vt::tools::throughCodec(inputs, p.lrWidth, p.lrHeight, codedCopy(n, kCodedCopies));
              for (std::size_t f = 1; f < pan.size(); ++f) {
                pan[f].lr = std::move(inputs[f]);
                add(pan[f], true);
              }
            }
          }
        }
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (std::size_t t = 1; t < routed.size(); ++t) {
    for (std::size_t b = 0; b < routed[t].size(); ++b) routed[0][b] += routed[t][b];
  }
  for (std::size_t route = 0; route < std::size(kRoutes); ++route) {
    std::cerr << kRoutes[route] << ": " << routed[0][route] << " clean inputs, "
              << routed[0][std::size(kRoutes) + route] << " coded\n";
  }
  std::vector<Trained> result;
  for (std::size_t k = 0; k < kFactorCount * kBankCount; ++k) {
    if (!factors[k / kBankCount]) continue;
    Stats& all = perThread[0][k];
    for (std::size_t t = 1; t < perThread.size(); ++t) {
      for (std::size_t n = 0; n < all.buckets.size(); ++n) {
        Bucket& a = all.buckets[n];
        const Bucket& b = perThread[t][k].buckets[n];
        for (std::size_t i = 0; i < a.ata.size(); ++i) a.ata[i] += b.ata[i];
        for (std::size_t i = 0; i < a.atb.size(); ++i) a.atb[i] += b.atb[i];
        a.count += b.count;
        a.yy += b.yy;
      }
    }
    result.push_back(solveFactor(kFactors[k / kBankCount], all));
    result.back().factor = k / kBankCount;
    result.back().bank = int(k % kBankCount);
    result.back().thresholds = thresholds[k / kBankCount];
  }
  return result;
}

void write(std::ostream& out, const std::vector<Trained>& trained, const std::string& command) {
  out << "// The learned luma filters of the super-resolution scaler. Generated; do not edit.\n"
      << "// Remake with: " << command << "\n"
      << "// Per factor, banks by the input's blockiness, each [phase y][phase x][gradient class][6 x 6],\n"
      << "// fixed point 1/" << vt::kFilterOne << ".\n\n";
  auto name = [](const Trained& t) { return std::string(kFactors[t.factor].name) + "_" + std::to_string(t.bank); };
  for (const Trained& t : trained) {
    out << "constexpr std::int16_t kFilters" << name(t) << "[] = {";
    std::size_t n = 0;
    for (const auto& filter : t.filters) {
      for (std::int16_t v : filter) {
        if (n++ % 18 == 0) out << "\n   ";
        out << ' ' << v << ',';
      }
    }
    out << "\n};\n\n";
  }
  out << "constexpr FilterBank kBanks[] = {\n";
  for (const Trained& t : trained) {
    const vt::HashThresholds& h = t.thresholds;
    char line[256];
    std::snprintf(line, sizeof line, "    {%.1ff, %d, %.2ff, {{%.9gf, %.9gf}, {%.9gf, %.9gf}}, kFilters%s},\n",
                  double(kFactors[t.factor].factor), kFactors[t.factor].phases, double(kBankBlockiness[t.bank]),
                  double(h.strength[0]),
                  double(h.strength[1]), double(h.coherence[0]), double(h.coherence[1]), name(t).c_str());
    out << line;
  }
  out << "};\n";
}

// The filters of one training as the scaler's banks, for scoring them without compiling them in.
struct Banks {
  std::vector<std::vector<std::int16_t>> coefficients;
  std::vector<vt::FilterBank> banks;
  std::vector<const vt::FilterBank*> pointers;
};

Banks banksOf(const std::vector<Trained>& trained, std::size_t factor) {
  Banks b;
  for (const Trained& t : trained) {
    if (t.factor != factor) continue;
    std::vector<std::int16_t> flat;
    for (const auto& filter : t.filters) flat.insert(flat.end(), filter.begin(), filter.end());
    b.coefficients.push_back(std::move(flat));
    b.banks.push_back({kFactors[factor].factor, kFactors[factor].phases, kBankBlockiness[t.bank], t.thresholds, nullptr});
  }
  for (std::size_t i = 0; i < b.banks.size(); ++i) {
    b.banks[i].coefficients = b.coefficients[i].data();
    b.pointers.push_back(&b.banks[i]);
  }
  return b;
}

// Photos of one package: trained on, or (evaluation) only ever scored.
struct Package {
  std::string name;
  bool evaluation = false;
  std::vector<std::string> photos;
};

// The held-out cases: 2x from 640 x 360, as a player gets the frames.
const char* const kHeldOutInputs[] = {"clean", "h264-crf18", "h264-crf23", "h264-crf28", "hevc-crf28"};

struct ScoredSets {
  std::string package;
  std::vector<vt::tools::QualitySet> sets;  // one per held-out input
};

// The quality sets of every package, made on `threads` threads.
std::vector<ScoredSets> qualitySets(const std::vector<Package>& packages, int threads) {
  std::vector<ScoredSets> result(packages.size());
  std::vector<std::vector<std::unique_ptr<vt::tools::QualitySet>>> made(packages.size());
  for (auto& m : made) m.resize(std::size(kHeldOutInputs));
  std::vector<std::pair<std::size_t, std::size_t>> jobs;
  for (std::size_t p = 0; p < packages.size(); ++p) {
    for (std::size_t k = 0; k < std::size(kHeldOutInputs); ++k) jobs.emplace_back(p, k);
  }
  std::atomic<std::size_t> next{0};
  std::vector<std::string> errors(static_cast<std::size_t>(threads));
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      try {
        for (std::size_t j; (j = next++) < jobs.size();) {
          const auto [p, k] = jobs[j];
          made[p][k] = std::make_unique<vt::tools::QualitySet>(vt::tools::QualityCase{640, 360, 1280, 720, kHeldOutInputs[k]},
                                                               packages[p].photos);
        }
      } catch (const std::exception& error) {
        errors[std::size_t(t)] = error.what();
      }
    });
  }
  for (std::thread& w : workers) w.join();
  for (const std::string& e : errors) {
    if (!e.empty()) throw std::runtime_error(e);
  }
  for (std::size_t p = 0; p < packages.size(); ++p) {
    result[p].package = packages[p].name;
    for (auto& set : made[p]) result[p].sets.push_back(std::move(*set));
  }
  return result;
}

// One line per set and input: "heldOut package input ours lanczos bicubic photos", tab-separated.
void score(const std::vector<Trained>& trained, const std::string& heldOut, const std::vector<const ScoredSets*>& sets) {
  const std::size_t factor = 1;  // 2x
  const Banks banks = banksOf(trained, factor);
  if (banks.pointers.empty()) throw std::runtime_error("no 2x filters to score");
  for (const ScoredSets* s : sets) {
    for (const vt::tools::QualitySet& set : s->sets) {
      const vt::tools::QualityCase& c = set.qualityCase();
      vt::LearnedUpscaler upscaler(c.width, c.height, c.outWidth, c.outHeight, banks.pointers, 1);
      const double ours = set.meanDb([&](const std::vector<std::uint8_t>& in) {
        std::vector<std::uint8_t> out(std::size_t(c.outWidth) * c.outHeight);
        const vt::SourcePlane plane{in.data(), c.width, c.width, c.height};
        upscaler.chooseFilters(vt::blockiness(plane));
        upscaler.scaleBand(plane, {out.data(), c.outWidth, c.outWidth, c.outHeight}, 0, c.outHeight, 0);
        return out;
      });
      std::printf("%s\t%s\t%s\t%.3f\t%.3f\t%.3f\t%d\n", heldOut.c_str(), s->package.c_str(), c.input.c_str(), ours,
                  set.lanczosDb(), set.bicubicDb(), set.count());
    }
  }
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::string outPath;
  std::string command = "platform/VideoToolbox/tools/retrain";
  std::vector<Package> packages;
  int threads = 2;
  bool holdOut = false;
  std::vector<bool> onlySome;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--out" && i + 1 < argc) {
      outPath = argv[++i];
    } else if (arg == "--threads" && i + 1 < argc) {
      threads = std::max(1, std::atoi(argv[++i]));
    } else if (arg == "--factor" && i + 1 < argc) {
      // Only these factors (for trials; the table then lacks the others).
      const float factor = std::stof(argv[++i]);
      if (onlySome.empty()) onlySome.assign(std::size(kFactors), false);
      for (std::size_t k = 0; k < std::size(kFactors); ++k) {
        if (kFactors[k].factor == factor) onlySome[k] = true;
      }
    } else if (arg == "--command" && i + 1 < argc) {
      command = argv[++i];
    } else if ((arg == "--package" || arg == "--evaluate") && i + 1 < argc) {
      packages.push_back({argv[++i], arg == "--evaluate", {}});
    } else if (arg == "--hold-out") {
      holdOut = true;
    } else {
      if (packages.empty()) packages.push_back({"photos", false, {}});
      packages.back().photos.push_back(arg);
    }
  }
  std::vector<std::string> photos;
  for (Package& p : packages) {
    std::sort(p.photos.begin(), p.photos.end());
    if (!p.evaluation) photos.insert(photos.end(), p.photos.begin(), p.photos.end());
  }
  if ((outPath.empty() && !holdOut) || photos.empty()) {
    std::cerr << "usage: train_filters --out FILE [--threads N] [--factor F]... [--command TEXT]\n"
                 "                     [--package NAME] PHOTO... [--evaluate NAME PHOTO...]\n"
                 "       train_filters --hold-out [--threads N] --package NAME PHOTO... [--package ...]\n"
                 "                     [--evaluate NAME PHOTO...]\n"
                 "  --hold-out: for each package in turn, trains the 2x filters on the others and scores\n"
                 "  them on it and on the --evaluate packages (which are never trained on); then trains them\n"
                 "  on it alone and scores them on it (held-out package \"fit\")\n";
    return 2;
  }
  std::sort(photos.begin(), photos.end());
  try {
    const std::vector<bool> factors = onlySome.empty() ? std::vector<bool>(std::size(kFactors), true) : onlySome;
    if (holdOut) {
      std::vector<bool> twoOnly(std::size(kFactors), false);
      twoOnly[1] = true;
      const std::vector<ScoredSets> sets = qualitySets(packages, threads);
      std::vector<const ScoredSets*> evaluation;
      for (std::size_t p = 0; p < packages.size(); ++p) {
        if (packages[p].evaluation) evaluation.push_back(&sets[p]);
      }
      for (std::size_t p = 0; p < packages.size(); ++p) {
        if (packages[p].evaluation) continue;
        std::vector<std::string> others;
        for (std::size_t q = 0; q < packages.size(); ++q) {
          if (q != p && !packages[q].evaluation) others.insert(others.end(), packages[q].photos.begin(), packages[q].photos.end());
        }
        std::sort(others.begin(), others.end());
        std::cerr << "without " << packages[p].name << ": " << others.size() << " photos\n";
        std::vector<const ScoredSets*> scored = {&sets[p]};
        scored.insert(scored.end(), evaluation.begin(), evaluation.end());
        score(train(others, threads, twoOnly), packages[p].name, scored);
        // Trained on the package alone and scored on it: about the most these filters can gain
        // there, which tells a package they fail to generalise to from one whose photos limit them.
        std::cerr << "on " << packages[p].name << " alone\n";
        score(train(packages[p].photos, threads, twoOnly), "fit", {&sets[p]});
      }
      return 0;
    }
    const std::vector<Trained> trained = train(photos, threads, factors);
    for (const Trained& t : trained) {
      std::cerr << "factor " << kFactors[t.factor].factor << " bank " << t.bank << ": " << t.samples << " samples, rms "
                << t.rmsBefore << " -> " << t.rmsAfter << "\n";
    }
    std::ofstream out(outPath);
    write(out, trained, command);
    if (!out) throw std::runtime_error("cannot write " + outPath);
  } catch (const std::exception& error) {
    std::cerr << "train_filters: " << error.what() << "\n";
    return 1;
  }
  return 0;
}

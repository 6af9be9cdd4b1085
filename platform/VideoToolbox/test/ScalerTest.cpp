// The super-resolution scaler on pictures whose right answer is known: flat areas, steps, and
// real photos reduced by area averaging, where it must do better than lanczos.
#include <gtest/gtest.h>
#include <sched.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <mutex>
#include <thread>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "blockiness.hpp"
#include "codec_frames.hpp"
#include "gradient_hash.hpp"
#include "learned_upscaler.hpp"
#include "luma_images.hpp"
#include "photo_quality.hpp"
#include "separable_interpolator.hpp"
#include "session.hpp"
#include "worker_pool.hpp"

namespace {

struct Picture {
  int width;
  int height;
  std::vector<std::uint8_t> luma;
  std::vector<std::uint8_t> chroma;  // interleaved Cb, Cr at half size
};

Picture picture(int width, int height, auto lumaAt, std::uint8_t cb = 128, std::uint8_t cr = 128) {
  Picture p{width, height, std::vector<std::uint8_t>(std::size_t(width) * height),
            std::vector<std::uint8_t>(std::size_t((width + 1) / 2) * 2 * ((height + 1) / 2))};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) p.luma[std::size_t(y) * width + x] = std::uint8_t(lumaAt(x, y));
  }
  for (std::size_t i = 0; i < p.chroma.size(); i += 2) {
    p.chroma[i] = cb;
    p.chroma[i + 1] = cr;
  }
  return p;
}

int outputSide(int side, float factor) { return int(std::llround(float(side) * factor)); }

Picture upscale(const Picture& in, float factor) {
  const int ow = outputSide(in.width, factor), oh = outputSide(in.height, factor);
  Picture out{ow, oh, std::vector<std::uint8_t>(std::size_t(ow) * oh),
              std::vector<std::uint8_t>(std::size_t((ow + 1) / 2) * 2 * ((oh + 1) / 2))};
  SuperResolutionSession session(in.width, in.height, ow, oh, factor);
  const int cw = (in.width + 1) / 2, ch = (in.height + 1) / 2;
  session.scale({in.luma.data(), in.width, in.width, in.height}, {in.chroma.data(), 2 * cw, cw, ch},
                {out.luma.data(), ow, ow, oh}, {out.chroma.data(), 2 * ((ow + 1) / 2), (ow + 1) / 2, (oh + 1) / 2});
  return out;
}

std::vector<std::uint8_t> lanczos(const std::vector<std::uint8_t>& in, int w, int h, int ow, int oh) {
  return vt::tools::SwscalePeer(w, h, ow, oh, SWS_LANCZOS | SWS_ACCURATE_RND)(in);
}

double psnr(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  return vt::tools::psnrOf(vt::tools::meanSquareError(a, b));
}

struct Geometry {
  int width, height;
  float factor;
};
// Exact factors, and 853 x 480 at 1.5 whose width maps onto no exact phase.
const Geometry kGeometries[] = {{96, 96, 2}, {161, 97, 1.5f}, {120, 100, 4}, {853, 480, 1.5f}};

TEST(Scaler, FlatStaysFlat) {
  for (const Geometry& g : kGeometries) {
    for (int value : {0, 17, 128, 255}) {
      const Picture out = upscale(picture(g.width, g.height, [&](int, int) { return value; }, 60, 200), g.factor);
      for (std::uint8_t v : out.luma) ASSERT_EQ(v, value) << g.width << "x" << g.height << " at " << g.factor;
      for (std::size_t i = 0; i < out.chroma.size(); i += 2) {
        ASSERT_EQ(out.chroma[i], 60);
        ASSERT_EQ(out.chroma[i + 1], 200);
      }
    }
  }
}

// Chroma is the Catmull-Rom cubic of the input chroma, also in the second frame of a session
// (nothing of the first may linger) and across the bands that the threads share.
double catmullRom(double x) {
  x = std::fabs(x);
  return x < 1 ? (1.5 * x - 2.5) * x * x + 1 : x < 2 ? ((-0.5 * x + 2.5) * x - 4) * x + 2 : 0;
}

TEST(Scaler, ChromaIsTheCubicOfItsInput) {
  for (const Geometry& g : kGeometries) {
    const int ow = outputSide(g.width, g.factor), oh = outputSide(g.height, g.factor);
    const int cw = (g.width + 1) / 2, ch = (g.height + 1) / 2, ocw = (ow + 1) / 2, och = (oh + 1) / 2;
    SuperResolutionSession session(g.width, g.height, ow, oh, g.factor);
    std::vector<std::uint8_t> luma(std::size_t(g.width) * g.height, 90), chroma(std::size_t(cw) * ch * 2);
    std::vector<std::uint8_t> lumaOut(std::size_t(ow) * oh), chromaOut(std::size_t(ocw) * och * 2);
    auto scale = [&] {
      session.scale({luma.data(), g.width, g.width, g.height}, {chroma.data(), 2 * cw, cw, ch},
                    {lumaOut.data(), ow, ow, oh}, {chromaOut.data(), 2 * ocw, ocw, och});
    };
    std::mt19937 random(11);
    for (std::uint8_t& v : chroma) v = std::uint8_t(random());
    scale();
    // Smooth ramps in both directions, with one sharp edge in Cr.
    for (int y = 0; y < ch; ++y) {
      for (int x = 0; x < cw; ++x) {
        chroma[std::size_t(y * cw + x) * 2] = std::uint8_t(20 + (200 * x) / cw);
        chroma[std::size_t(y * cw + x) * 2 + 1] = std::uint8_t(x + y < (cw + ch) / 2 ? 30 + y % 50 : 220);
      }
    }
    scale();
    auto taps = [](int o, int in, int out, int k, int& index) {
      const double position = (o + 0.5) * in / out - 0.5;
      const int base = int(std::floor(position));
      index = std::clamp(base - 1 + k, 0, in - 1);
      double sum = 0;
      for (int j = 0; j < 4; ++j) sum += catmullRom(position - base - (j - 1));
      return catmullRom(position - base - (k - 1)) / sum;
    };
    for (int y = 0; y < och; ++y) {
      for (int x = 0; x < ocw; ++x) {
        for (int c = 0; c < 2; ++c) {
          double v = 0;
          for (int i = 0; i < 4; ++i) {
            int row, column;
            const double wy = taps(y, ch, och, i, row);
            for (int j = 0; j < 4; ++j) {
              const double wx = taps(x, cw, ocw, j, column);
              v += wy * wx * chroma[std::size_t(row * cw + column) * 2 + c];
            }
          }
          const double expected = std::clamp(v, 0.0, 255.0);
          ASSERT_NEAR(chromaOut[std::size_t(y * ocw + x) * 2 + c], expected, 0.51)
              << g.width << "x" << g.height << " at " << g.factor << ": " << x << "," << y << " channel " << c;
        }
      }
    }
  }
}

TEST(Scaler, ChromaRowsOfAnEarlierFrameAreNotReused) {
  vt::SeparableInterpolator interpolator(8, 8, 16, 16, 2, 1);
  std::vector<std::uint8_t> first(8 * 8 * 2, 10), second(8 * 8 * 2, 200), out(16 * 16 * 2);
  interpolator.scaleRows({first.data(), 16, 8, 8}, {out.data(), 32, 16, 16}, 0, 16, 0);
  // The bottom rows again, which read the input rows that the first call ended with.
  interpolator.scaleRows({second.data(), 16, 8, 8}, {out.data(), 32, 16, 16}, 8, 16, 0);
  for (std::size_t i = 8 * 32; i < out.size(); ++i) ASSERT_EQ(out[i], 200) << i;
}

// Where a row crosses the middle of the step, in output pixels, by linear interpolation.
double crossing(const std::uint8_t* row, int count, std::ptrdiff_t step, double level) {
  for (int x = 1; x < count; ++x) {
    const double a = row[(x - 1) * step], b = row[x * step];
    if ((a - level) * (b - level) <= 0 && a != b) return x - 1 + (level - a) / (b - a);
  }
  return -1;
}

TEST(Scaler, AStepIsNotShifted) {
  for (const Geometry& g : kGeometries) {
    for (bool vertical : {true, false}) {
      // The step lies between input pixels edge - 1 and edge.
      const int edge = (vertical ? g.width : g.height) / 2 + 1;
      const Picture in = picture(g.width, g.height, [&](int x, int y) { return (vertical ? x : y) < edge ? 40 : 200; });
      const Picture out = upscale(in, g.factor);
      const int inSide = vertical ? g.width : g.height;
      const int outSide = vertical ? out.width : out.height;
      const double expected = double(edge) * outSide / inSide - 0.5;
      for (int k = out.height / 4; k < 3 * out.height / 4 && k < 3 * out.width / 4; k += 7) {
        const std::uint8_t* start = vertical ? &out.luma[std::size_t(k) * out.width] : &out.luma[std::size_t(k)];
        const double at = crossing(start, outSide, vertical ? 1 : out.width, 120);
        EXPECT_NEAR(at, expected, 0.25) << g.width << "x" << g.height << " at " << g.factor
                                        << (vertical ? " vertical" : " horizontal") << " line " << k;
      }
    }
  }
}

TEST(Scaler, ValuesStayInRangeAtTheHardestSteps) {
  for (const Geometry& g : kGeometries) {
    const Picture in = picture(g.width, g.height, [&](int x, int y) {
      return ((x / 3 + y / 5) % 2) ? 255 : 0;  // steps from black to white in both directions
    });
    const Picture out = upscale(in, g.factor);
    const double ratio = double(g.width) / out.width;
    for (int y = 0; y < out.height; ++y) {
      for (int x = 0; x < out.width; ++x) {
        // Overshoot saturates instead of wrapping round: each output pixel stays on the side of its
        // input pixel's value.
        const int sx = std::min(int((x + 0.5) * ratio), g.width - 1), sy = std::min(int((y + 0.5) * ratio), g.height - 1);
        const int v = out.luma[std::size_t(y) * out.width + x];
        const int source = in.luma[std::size_t(sy) * g.width + sx];
        const bool inner = (sx % 3 == 1) && (sy % 5 == 2);
        if (inner) {
          ASSERT_LE(std::abs(v - source), 100) << "at " << x << "," << y << " factor " << g.factor;
        }
      }
    }
  }
}

// Real photos, reduced by area averaging to a small original and again to the scaler's input;
// at 2x also a 640 x 360 input as a player gets it, through libx264 at CRF 23, and a 320 x 180
// one at CRF 28, whose block grid is fainter.
TEST(Scaler, BeatsLanczosOnRealPhotos) {
  const std::filesystem::path folder = "/usr/share/backgrounds/mate/nature";
  const char* photos[] = {"LadyBird.jpg", "Garden.jpg"};
  struct Case {
    int lowWidth, lowHeight;
    float factor;
    int crf;  // 0: the clean input
  };
  const Case cases[] = {{240, 136, 2, 0}, {320, 180, 1.5f, 0}, {120, 68, 4, 0}, {640, 360, 2, 23}, {320, 180, 2, 28}};
  for (const char* name : photos) {
    const std::filesystem::path path = folder / name;
    ASSERT_TRUE(std::filesystem::exists(path)) << path << " is missing: scripts/bootstrap installs mate-backgrounds";
    const vt::tools::LumaImage photo = vt::tools::loadLuma(path.string());
    for (const Case& c : cases) {
      const int ow = outputSide(c.lowWidth, c.factor), oh = outputSide(c.lowHeight, c.factor);
      const vt::tools::LumaImage original = vt::tools::areaAverage(photo, ow, oh);
      const std::vector<std::uint8_t> truth = vt::tools::toBytes(original);
      std::vector<std::uint8_t> luma = vt::tools::toBytes(vt::tools::areaAverage(original, c.lowWidth, c.lowHeight));
      if (c.crf > 0) {
        vt::tools::CodecSettings settings;
        settings.crf = c.crf;
        luma = vt::tools::throughCodec({luma}, c.lowWidth, c.lowHeight, settings).front();
      }
      const Picture in{c.lowWidth, c.lowHeight, luma,
                       std::vector<std::uint8_t>(std::size_t((c.lowWidth + 1) / 2) * 2 * ((c.lowHeight + 1) / 2), 128)};
      const double ours = psnr(upscale(in, c.factor).luma, truth);
      const double theirs = psnr(lanczos(in.luma, c.lowWidth, c.lowHeight, ow, oh), truth);
      EXPECT_GT(ours, theirs) << name << " at " << c.factor << " CRF " << c.crf;
      std::printf("%s at %.1fx%s: %.2f dB, lanczos %.2f dB\n", name, double(c.factor),
                  c.crf > 0 ? (" CRF " + std::to_string(c.crf)).c_str() : "", ours, theirs);
    }
  }
}

// A decoded frame has steps at the codec's 8-pixel block boundaries that a clean picture lacks:
// the scaler takes its filters for clean frames for the one and mostly those for coded frames for
// the other. The clean 1280 x 720 frames are their 2560-pixel photos reduced by exactly 2, so
// they carry the JPEG grid of the photo 4 pixels apart, which must not count as coding.
TEST(Scaler, BlockinessTellsDecodedFramesFromCleanOnes) {
  const std::vector<const vt::FilterBank*> banks = vt::filterBanksFor(2);
  ASSERT_GE(banks.size(), 2u) << "a bank for clean frames and one for coded frames";
  struct Case {
    int width, height;
    int crf;  // 0: the clean frame
  };
  const Case cases[] = {{640, 360, 0}, {1280, 720, 0}, {320, 180, 0}, {640, 360, 23}, {640, 360, 28},
                        {1280, 720, 23}, {320, 180, 28}};
  for (const char* name : {"LadyBird.jpg", "Garden.jpg"}) {
    const vt::tools::LumaImage photo = vt::tools::loadLuma((std::filesystem::path("/usr/share/backgrounds/mate/nature") / name).string());
    for (const Case& c : cases) {
      const int w = c.width, h = c.height;
      const vt::tools::LumaImage original = vt::tools::centreFrame(photo, 2 * w, 2 * h);
      std::vector<std::uint8_t> luma = vt::tools::toBytes(vt::tools::areaAverage(original, w, h));
      if (c.crf > 0) {
        vt::tools::CodecSettings settings;
        settings.crf = c.crf;
        luma = vt::tools::throughCodec({luma}, w, h, settings).front();
      }
      const float blockiness = vt::blockiness({luma.data(), w, w, h});
      const Picture in{w, h, luma, std::vector<std::uint8_t>(std::size_t(w / 2) * 2 * (h / 2), 128)};
      SuperResolutionSession session(w, h, 2 * w, 2 * h, 2);
      std::vector<std::uint8_t> lumaOut(std::size_t(4 * w * h)), chromaOut(std::size_t(2 * w * h));
      session.scale({in.luma.data(), w, w, h}, {in.chroma.data(), w, w / 2, h / 2}, {lumaOut.data(), 2 * w, 2 * w, 2 * h},
                    {chromaOut.data(), 2 * w, w, h});
      const std::string what = std::string(name) + " " + std::to_string(w) + "x" + std::to_string(h) + " CRF " +
                               std::to_string(c.crf) + ": blockiness " + std::to_string(blockiness);
      if (c.crf == 0) {
        EXPECT_EQ(session.filterBlend(), 0.0f) << what;
      } else {
        EXPECT_GT(session.filterBlend(), 0.5f) << what;
      }
    }
  }
  // A flat picture reads 0; a grid of flat 8 x 8 blocks far above it, and one of 4 x 4 blocks (an
  // 8-pixel grid reduced by 2) about 0.
  std::vector<std::uint8_t> flat(64 * 48, 77), blocks8(64 * 48), blocks4(64 * 48);
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      blocks8[std::size_t(y * 64 + x)] = std::uint8_t(100 + ((x / 8 + y / 8) % 2) * 6);
      blocks4[std::size_t(y * 64 + x)] = std::uint8_t(100 + ((x / 4 + y / 4) % 2) * 6);
    }
  }
  EXPECT_EQ(vt::blockiness({flat.data(), 64, 64, 48}), 0.0f);
  EXPECT_GT(vt::blockiness({blocks8.data(), 64, 64, 48}), 5.0f);
  EXPECT_NEAR(vt::blockiness({blocks4.data(), 64, 64, 48}), 0.0f, 0.1f);
}

// The filters follow the blockiness in steps between the banks, and keep the previous frame's
// step while the blockiness stays near it, so that frames whose blockiness hovers between two
// steps do not switch filters back and forth.
TEST(Scaler, BlendKeepsThePreviousStepNearIt) {
  const std::vector<const vt::FilterBank*> banks = vt::filterBanksFor(2);
  ASSERT_GE(banks.size(), 2u);
  const float last = float(banks.size() - 1);
  const float clean = banks[0]->blockiness, step = (banks[1]->blockiness - clean) / vt::LearnedUpscaler::kBlendSteps;
  vt::LearnedUpscaler upscaler(32, 32, 64, 64, banks, 1);
  struct Frame {
    float steps;  // the frame's blockiness, in steps above the clean bank's
    float blend;
  };
  const Frame frames[] = {
      {-10, 0},       // far below the clean bank's: the clean bank alone
      {0.6f, 0},      // nearer step 1 than 0, but not by enough to leave 0
      {0.9f, 0.25f},  // past the hold: follows
      {0.3f, 0.25f},  // back towards 0, still within the hold
      {0.2f, 0},
      {40, last},     // far above the last bank's: that bank alone
      {2.1f, 0.5f},   // a long way down at once
  };
  for (const Frame& frame : frames) {
    upscaler.chooseFilters(clean + frame.steps * step);
    EXPECT_EQ(upscaler.blend(), frame.blend) << frame.steps;
  }
  // The first frame takes the nearest step.
  vt::LearnedUpscaler fresh(32, 32, 64, 64, banks, 1);
  fresh.chooseFilters(clean + 0.6f * step);
  EXPECT_EQ(fresh.blend(), 0.25f);
}

// A blend of two neighbouring banks gives, within rounding, the blend of their pictures; and flat
// input stays flat at every step, since each blended filter still sums to exactly one.
TEST(Scaler, BlendedFiltersLieBetweenTheirBanks) {
  constexpr int kSteps = vt::LearnedUpscaler::kBlendSteps;
  for (const Geometry& g : kGeometries) {
    const std::vector<const vt::FilterBank*> banks = vt::filterBanksFor(g.factor);
    ASSERT_GE(banks.size(), 2u) << g.factor;
    const int ow = outputSide(g.width, g.factor), oh = outputSide(g.height, g.factor);
    vt::LearnedUpscaler upscaler(g.width, g.height, ow, oh, banks, 1);
    // The filters `steps` steps along the banks: the blockiness that lies there.
    auto scale = [&](const Picture& in, int steps) {
      const std::size_t below = std::size_t(std::min(steps / kSteps, int(banks.size()) - 2));
      const float share = float(steps - int(below) * kSteps) / kSteps;
      upscaler.chooseFilters(banks[below]->blockiness + share * (banks[below + 1]->blockiness - banks[below]->blockiness));
      EXPECT_EQ(upscaler.blend(), float(steps) / kSteps);
      std::vector<std::uint8_t> out(std::size_t(ow) * oh);
      upscaler.scaleBand({in.luma.data(), g.width, g.width, g.height}, {out.data(), ow, ow, oh}, 0, oh, 0);
      return out;
    };
    std::mt19937 random(3);
    const Picture texture = picture(g.width, g.height, [&](int x, int y) { return (x * 7 + y * 3) % 200 + random() % 40; });
    for (std::size_t b = 0; b + 1 < banks.size(); ++b) {
      const int at = int(b) * kSteps;
      const std::vector<std::uint8_t> first = scale(texture, at), half = scale(texture, at + kSteps / 2),
                                      second = scale(texture, at + kSteps);
      for (std::size_t i = 0; i < half.size(); ++i) {
        if (first[i] == 0 || first[i] == 255 || second[i] == 0 || second[i] == 255) continue;  // clipped overshoot
        ASSERT_NEAR(half[i], (first[i] + second[i]) / 2.0, 1.5)
            << g.width << "x" << g.height << " at " << g.factor << ", banks " << b << " and " << b + 1 << ", " << i;
      }
    }
    for (int steps = 0; steps <= int(banks.size() - 1) * kSteps; ++steps) {
      for (std::uint8_t v : scale(picture(g.width, g.height, [](int, int) { return 201; }), steps)) {
        ASSERT_EQ(v, 201) << g.width << "x" << g.height << " at " << g.factor << ", step " << steps;
      }
    }
  }
}

// Classes made band by band through the small ring of gradient rows are those of the whole
// picture's gradients, which the trainer uses.
TEST(Scaler, ClassesByBandMatchThoseOfTheWholePicture) {
  const int width = 53, height = 41;
  std::mt19937 random(5);
  std::vector<std::uint8_t> luma(std::size_t(width) * height);
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) luma[std::size_t(y) * width + x] = std::uint8_t((x * 9 + y * y) % 256 ^ (random() % 8));
  }
  const vt::SourcePlane plane{luma.data(), width, width, height};
  const vt::HashThresholds thresholds{{2, 12}, {0.25f, 0.5f}};
  vt::GradientHasher whole(width, height), banded(width, height);
  whole.padRows(plane, 0, height);
  whole.gradientRows(0, whole.gradientRowCount());
  whole.hashRows(0, whole.cellRowCount(), thresholds);
  banded.padRows(plane, 0, height);
  for (int i0 = 0; i0 < banded.cellRowCount(); i0 += 7) banded.classifyRows(i0, std::min(i0 + 7, banded.cellRowCount()), thresholds);
  for (int y = -1; y <= height; ++y) {
    const std::vector<std::uint8_t> a(whole.hashes(y) - 1, whole.hashes(y) + width + 1);
    const std::vector<std::uint8_t> b(banded.hashes(y) - 1, banded.hashes(y) + width + 1);
    ASSERT_EQ(a, b) << "cell row " << y;
  }
}

// Every task of a run is done once, by whichever thread; a run in which the helpers only waited
// (tasks that sleep use no processor time) leaves the next runs to the caller alone, as one task,
// until the helpers are tried again.
TEST(Scaler, WorkerPoolRunsEachTaskOnceAndLeavesHelpersOutWhileTheyDoNotPay) {
  vt::WorkerPool pool(2);
  struct Log {
    std::mutex mutex;
    std::vector<int> done;
    std::vector<int> tasks;
    std::vector<std::thread::id> threads;
    bool sleep = false;
  } log;
  auto job = [](void* context, int task, int tasks, int worker) {
    auto& l = *static_cast<Log*>(context);
    if (l.sleep) std::this_thread::sleep_for(std::chrono::milliseconds(3));
    std::lock_guard<std::mutex> lock(l.mutex);
    l.done.push_back(task);
    l.tasks.push_back(tasks);
    if (worker == 0) l.threads.push_back(std::this_thread::get_id());
  };
  auto run = [&](int tasks) {
    log.done.clear();
    log.tasks.clear();
    log.threads.clear();
    pool.run(job, &log, tasks);
    std::sort(log.done.begin(), log.done.end());
  };
  ASSERT_TRUE(pool.helpersJoin());
  log.sleep = true;
  run(8);
  EXPECT_EQ(log.done, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7}));
  // Eight sleeping tasks took far longer than the processor time they used.
  EXPECT_FALSE(pool.helpersJoin());
  log.sleep = false;
  for (int frame = 0; frame < vt::WorkerPool::kAloneFrames; ++frame) {
    ASSERT_FALSE(pool.helpersJoin()) << frame;
    run(8);
    ASSERT_EQ(log.done, std::vector<int>{0});
    ASSERT_EQ(log.tasks, std::vector<int>{1});
    ASSERT_EQ(log.threads, std::vector<std::thread::id>{std::this_thread::get_id()});
  }
  EXPECT_TRUE(pool.helpersJoin());
  run(5);
  EXPECT_EQ(log.done, (std::vector<int>{0, 1, 2, 3, 4}));
}

// The vector kernels must agree with the portable ones exactly: the filters were trained with
// whichever the training machine ran.
TEST(Scaler, ThreadsFollowTheCoresTheProcessMayUse) {
  // a player pinned to fewer cores than the machine has gets no more threads than those cores
  cpu_set_t allowed;
  ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
  int first = 0;
  while (!CPU_ISSET(first, &allowed)) ++first;
  int cpus = CPU_COUNT(&allowed);
  for (int count : {1, 2}) {
    if (count > cpus) break;
    cpu_set_t some;
    CPU_ZERO(&some);
    for (int cpu = first, added = 0; added < count; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &some);
        ++added;
      }
    }
    ASSERT_EQ(sched_setaffinity(0, sizeof some, &some), 0);
    EXPECT_EQ(vt::defaultThreadCount(), count);
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof allowed, &allowed), 0);
  EXPECT_EQ(vt::defaultThreadCount(), std::clamp(cpus, 1, 4));
}

TEST(Scaler, VectorKernelsMatchThePortableOnes) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 here";
  std::mt19937 random(7);
  std::uniform_real_distribution<float> product(-400, 4000);
  const std::size_t stride = 203;
  std::vector<float> xx(stride * 4), xy(stride * 4), yy(stride * 4);
  for (std::size_t i = 0; i < xx.size(); ++i) {
    xx[i] = std::fabs(product(random));
    yy[i] = std::fabs(product(random));
    xy[i] = product(random) * (i % 7 == 0 ? 0 : 0.5f);
  }
  const vt::HashThresholds thresholds{{3, 20}, {0.2f, 0.5f}};
  std::vector<std::uint8_t> scalar(stride), vector(stride);
  // Rows out of order, as the ring of gradient rows gives them.
  const vt::TensorRows rows{{&xx[2 * stride], &xx[3 * stride], &xx[0], &xx[stride]},
                            {&xy[2 * stride], &xy[3 * stride], &xy[0], &xy[stride]},
                            {&yy[2 * stride], &yy[3 * stride], &yy[0], &yy[stride]}};
  vt::hashLineScalar(rows, int(stride), thresholds, scalar.data());
  vt::hashLineAvx2(rows, int(stride), thresholds, vector.data());
  EXPECT_EQ(scalar, vector);

  // Gradient sums over random rows with borders, at a width that leaves a tail for the scalar loop.
  {
    const int count = 45;
    std::vector<std::uint8_t> rows(3 * 64);
    for (std::uint8_t& b : rows) b = std::uint8_t(random());
    std::vector<float> sums[2][3];
    for (int form = 0; form < 2; ++form) {
      for (auto& v : sums[form]) v.assign(count, -1);
      (form == 0 ? vt::gradientLineScalar : vt::gradientLineAvx2)(rows.data() + 8, rows.data() + 72, rows.data() + 136,
                                                                   count, sums[form][0].data(), sums[form][1].data(),
                                                                   sums[form][2].data());
    }
    for (int i = 0; i < 3; ++i) EXPECT_EQ(sums[0][i], sums[1][i]);
  }

  // Filter rows: one row and two rows at once, as pixels and as raw sums, over columns on exact
  // phases (2x and 4x, where whole cells take the aligned path) and between them (1.5x onto a
  // width that is no exact multiple), with tails.
  const int phases = 4;
  // Where the processor has AVX-VNNI, its kernels are checked too.
  const bool vnni = __builtin_cpu_supports("avxvnni");
  const std::size_t classStride = std::size_t(phases * phases) * vt::kPaddedFilter;
  std::vector<std::int16_t> storage(classStride * vt::kHashCount + 16);
  auto* filters = reinterpret_cast<std::int16_t*>((reinterpret_cast<std::uintptr_t>(storage.data()) + 31) & ~std::uintptr_t(31));
  for (std::size_t i = 0; i < classStride * vt::kHashCount; ++i) {
    filters[i] = (i % 8 < 6) ? std::int16_t(int(random() % 4001) - 1000) : 0;
  }
  const std::ptrdiff_t rowStride = 96;
  std::vector<std::uint8_t> block(std::size_t(rowStride) * 8);
  for (std::uint8_t& b : block) b = std::uint8_t(random());
  std::vector<std::uint8_t> hashes(64);
  for (std::uint8_t& h : hashes) h = std::uint8_t(random() % vt::kHashCount);
  struct Columns {
    int in, out, phases;
  };
  for (const Columns& geometry : {Columns{18, 37, 2}, Columns{21, 42, 2}, Columns{12, 48, 4}, Columns{27, 41, 3}}) {
    std::vector<vt::AxisSample> columns = vt::axisSamples(geometry.in, geometry.out, geometry.phases);
    const int width = geometry.out;
    const vt::ColumnRun aligned = vt::alignedColumns(columns, geometry.phases);
    if (geometry.out == geometry.in * geometry.phases) {
      EXPECT_GE(aligned.end - aligned.begin, 24) << geometry.out;
    }
    const vt::RowJob job{block.data() + 8, rowStride, hashes.data() + 2, filters + vt::kPaddedFilter * geometry.phases,
                         vt::kPaddedFilter * geometry.phases, classStride, columns.data(), width, geometry.phases,
                         aligned.begin, aligned.end};
    for (bool two : {false, true}) {
      std::vector<std::uint8_t> pixels[3][2];
      std::vector<std::int32_t> raw[3][2];
      for (int form = 0; form < 3; ++form) {
        const vt::FilterKernels kernels = form == 0 ? vt::scalarKernels() : form == 1 ? vt::avx2Kernels()
                                          : vnni                      ? vt::avxVnniKernels()
                                                                      : vt::avx2Kernels();
        for (int r = 0; r < 2; ++r) {
          pixels[form][r].assign(std::size_t(width), 7);
          raw[form][r].assign(std::size_t(width), 7);
        }
        kernels.rows(job, pixels[form][0].data(), two ? pixels[form][1].data() : nullptr);
        kernels.rawRows(job, raw[form][0].data(), two ? raw[form][1].data() : nullptr);
      }
      for (int form = 1; form < 3; ++form) {
        const std::string what = std::to_string(geometry.out) + (two ? " two rows" : " one row") + (form == 2 ? " VNNI" : "");
        EXPECT_EQ(pixels[0][0], pixels[form][0]) << what;
        EXPECT_EQ(pixels[0][1], pixels[form][1]) << what;
        EXPECT_EQ(raw[0][0], raw[form][0]) << what;
        EXPECT_EQ(raw[0][1], raw[form][1]) << what;
      }
    }
  }

  // Blends of raw sums, including sums far outside the pixel range.
  {
    const int width = 29;
    std::vector<std::int32_t> sums(4 * std::size_t(width));
    for (std::int32_t& v : sums) v = std::int32_t(random() % 2000000) - 600000;
    std::vector<float> first(width), second(width);
    for (int x = 0; x < width; ++x) {
      second[std::size_t(x)] = float(random() % 1000) / 1000;
      first[std::size_t(x)] = 1 - second[std::size_t(x)];
    }
    const std::int32_t* const raw[4] = {sums.data(), sums.data() + width, sums.data() + 2 * width, sums.data() + 3 * width};
    std::vector<std::uint8_t> scalar(width), vector(width);
    vt::scalarKernels().blend(raw, first.data(), second.data(), 0.375f, width, scalar.data());
    vt::avx2Kernels().blend(raw, first.data(), second.data(), 0.375f, width, vector.data());
    EXPECT_EQ(scalar, vector);
  }

  // The chroma interpolator's loops, with taps reaching into the padding on both sides.
  {
    const int pixels = 23, inPixels = 12, pad = 2;
    std::vector<float> in(2 * (inPixels + 2 * pad)), weight(8 * pixels), across[2];
    std::vector<std::int32_t> start(pixels);
    for (float& v : in) v = float(random() % 256);
    for (int x = 0; x < pixels; ++x) start[std::size_t(x)] = std::int32_t(random() % (inPixels + 1)) - pad;
    start[0] = -pad;
    start[pixels - 1] = inPixels + pad - 4;
    for (float& w : weight) w = float(int(random() % 1400) - 200) / 1000;
    for (int form = 0; form < 2; ++form) {
      across[form].assign(2 * pixels, -1);
      (form == 0 ? vt::scalarInterpolatorKernels() : vt::avx2InterpolatorKernels())
          .across(in.data() + 2 * pad, start.data(), weight.data(), pixels, 2, across[form].data());
    }
    EXPECT_EQ(across[0], across[1]);
    const int count = 45;
    std::vector<float> rows(4 * count);
    for (float& v : rows) v = float(int(random() % 400) - 70);
    const float* const four[4] = {rows.data(), rows.data() + count, rows.data() + 2 * count, rows.data() + 3 * count};
    const float down[4] = {-0.07f, 0.6f, 0.55f, -0.08f};
    std::vector<std::uint8_t> scalar(count), vector(count);
    vt::scalarInterpolatorKernels().down(four, down, count, scalar.data());
    vt::avx2InterpolatorKernels().down(four, down, count, vector.data());
    EXPECT_EQ(scalar, vector);
  }
}

}  // namespace

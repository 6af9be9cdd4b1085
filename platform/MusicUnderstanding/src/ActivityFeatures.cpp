#include "ActivityFeatures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include <dsp/transforms/FFT.h>

#include "Engine.h"
#include "Framer.h"

namespace musicunderstanding {

namespace {

constexpr size_t kWindow = 4096;         // 93 ms: bins of 10.8 Hz, fine enough to tell a bass note from a guitar's
constexpr size_t kBins = kWindow / 2 + 1;
constexpr size_t kTimeMedian = 9;        // frames (209 ms): longer than a hit, shorter than a held note
constexpr size_t kFrequencyMedian = 9;   // bins (97 Hz): wider than a partial, narrower than a hit
constexpr size_t kBands = 27;            // thirds of an octave from 30 Hz
constexpr size_t kGroups = 6;            // bass drum, snare body, middle, snare crack, hats, cymbals
constexpr double kGroupTops[kGroups] = {150, 400, 1500, 5000, 10000, 1e9};
constexpr size_t kContext = 21;          // frames either side of a block's middle: a second in all
constexpr float kFloor = 1e-10f;
// A frame's energy (the sum of its squared magnitudes) when the audio's RMS is 1e-4, -80 dBFS:
// the Hann window keeps 3/8 of the power, the half spectrum half of it, times the window length
// squared. Quieter blocks are silence, however quiet the song is as a whole.
constexpr double kSilentEnergy = 0.1875 * static_cast<double>(kWindow) * kWindow * 1e-8;

double binHz() { return static_cast<double>(kEngineRate) / kWindow; }
size_t binOf(double hz) { return std::min(kBins - 1, static_cast<size_t>(std::lround(hz / binHz()))); }

float medianOf(float* values, size_t count) {
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

// Median of nine by a fixed network of compare-exchanges (no branches, so a loop of them over the
// bins vectorises): the HPSS medians are most of this analysis' time.
inline void order(float& a, float& b) {
  const float lo = std::min(a, b), hi = std::max(a, b);
  a = lo;
  b = hi;
}
inline float median9(float p0, float p1, float p2, float p3, float p4, float p5, float p6, float p7, float p8) {
  order(p1, p2); order(p4, p5); order(p7, p8);
  order(p0, p1); order(p3, p4); order(p6, p7);
  order(p1, p2); order(p4, p5); order(p7, p8);
  order(p0, p3); order(p5, p8); order(p4, p7);
  order(p3, p6); order(p1, p4); order(p2, p5);
  order(p4, p7); order(p4, p2); order(p6, p4);
  order(p4, p2);
  return p4;
}
static_assert(kTimeMedian == 9 && kFrequencyMedian == 9, "median9 serves both medians");

float dB(double energy) { return static_cast<float>(10 * std::log10(energy + kFloor)); }

// What one frame leaves for the blocks.
struct Frame {
  std::array<float, kBands> harmonic{};    // band energies
  std::array<float, kBands> percussive{};
  std::array<float, kGroups> rise{};       // rise of the percussive part's log band energies
  float total = 0;                         // energy of the frame
  float tonalFlux = 0;                     // how far the harmonic partials moved since the last frame
  float lowPitch = NAN;                    // log2 Hz of the strongest low partial, NaN without one
  float lowLevel = 0;                      // dB of the harmonic part from 30 to 250 Hz
  float lowPeak = 0;                       // share of that energy around its strongest partial
  float lowRatio = 0;                      // dB of 30-70 Hz over 70-250 Hz, harmonic part
  float middle = 0;                        // dB of the harmonic part from 300 Hz to 3 kHz
  float melody = NAN;                      // semitones of the strongest partial from 150 Hz to 1 kHz, NaN without one
};

}  // namespace

struct ActivityFeatures::State {
  FFTReal fft{static_cast<int>(kWindow)};
  Framer framer{kWindow, kActivityFrameHop};
  std::vector<double> window = std::vector<double>(kWindow), windowed = std::vector<double>(kWindow),
                      magnitude = std::vector<double>(kWindow);
  std::vector<size_t> edges;             // band edges in bins
  std::vector<size_t> groupOf;           // group of each band
  std::deque<std::vector<float>> recent;  // magnitudes of the last frames, for the median in time
  size_t received = 0;
  size_t separated = 0;
  std::vector<float> lastRaw;            // magnitudes of the last separated frame
  std::array<float, kBands> lastPercussive{};
  std::vector<Frame> frames;

  State() {
    for (size_t i = 0; i < kWindow; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / kWindow);
    for (size_t k = 0; k <= kBands; ++k) edges.push_back(std::max<size_t>(1, binOf(30 * std::pow(2.0, k / 3.0))));
    for (size_t b = 0; b < kBands; ++b) {
      const double middle = std::sqrt(static_cast<double>(edges[b]) * static_cast<double>(edges[b + 1])) * binHz();
      size_t g = 0;
      while (g + 1 < kGroups && middle > kGroupTops[g]) ++g;
      groupOf.push_back(g);
    }
  }

  void frame(const double* samples) {
    for (size_t i = 0; i < kWindow; ++i) windowed[i] = samples[i] * window[i];
    fft.forwardMagnitude(windowed.data(), magnitude.data());
    recent.emplace_back(magnitude.begin(), magnitude.begin() + kBins);
    ++received;
    if (received > kTimeMedian / 2) separate(received - 1 - kTimeMedian / 2);
    if (recent.size() > kTimeMedian) recent.pop_front();
  }

  // Splits frame `at`, whose neighbours in time are in `recent`, and keeps what it shows.
  void separate(size_t at) {
    const size_t first = received - recent.size();
    const size_t from = at >= kTimeMedian / 2 ? at - kTimeMedian / 2 : 0;
    const size_t to = std::min(received, at + kTimeMedian / 2 + 1);
    const std::vector<float>& raw = recent[at - first];
    std::array<float, kTimeMedian> inTime{};
    std::array<float, kFrequencyMedian> inFrequency{};
    std::vector<float> inTimeMedian(kBins), inFrequencyMedian(kBins);
    if (to - from == kTimeMedian) {
      const float* r[kTimeMedian];
      for (size_t f = 0; f < kTimeMedian; ++f) r[f] = recent[from + f - first].data();
      for (size_t k = 0; k < kBins; ++k)
        inTimeMedian[k] = median9(r[0][k], r[1][k], r[2][k], r[3][k], r[4][k], r[5][k], r[6][k], r[7][k], r[8][k]);
    } else {
      for (size_t k = 0; k < kBins; ++k) {
        size_t n = 0;
        for (size_t f = from; f < to; ++f) inTime[n++] = recent[f - first][k];
        inTimeMedian[k] = medianOf(inTime.data(), n);
      }
    }
    const size_t half = kFrequencyMedian / 2;
    for (size_t k = half; k + half < kBins; ++k) {
      const float* c = raw.data() + k - half;
      inFrequencyMedian[k] = median9(c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], c[8]);
    }
    for (size_t k : {size_t{0}, size_t{1}, size_t{2}, size_t{3}, kBins - 4, kBins - 3, kBins - 2, kBins - 1}) {
      size_t n = 0;
      for (size_t c = k >= half ? k - half : 0; c < std::min(kBins, k + half + 1); ++c) inFrequency[n++] = raw[c];
      inFrequencyMedian[k] = medianOf(inFrequency.data(), n);
    }
    std::vector<float> harmonic(kBins), percussive(kBins);
    for (size_t k = 0; k < kBins; ++k) {
      const float h = inTimeMedian[k], p = inFrequencyMedian[k];
      const float h2 = h * h, p2 = p * p;
      const float share = h2 + p2 > 0 ? h2 / (h2 + p2) : 0.5f;
      harmonic[k] = raw[k] * raw[k] * share;
      percussive[k] = raw[k] * raw[k] * (1 - share);
    }
    Frame out;
    double total = 0;
    for (size_t b = 0; b < kBands; ++b) {
      double eh = 0, ep = 0;
      for (size_t k = edges[b]; k < std::max(edges[b] + 1, edges[b + 1]); ++k) {
        eh += harmonic[k];
        ep += percussive[k];
      }
      out.harmonic[b] = static_cast<float>(eh);
      out.percussive[b] = static_cast<float>(ep);
      total += eh + ep;
      const float logP = std::log10(static_cast<float>(ep) + kFloor);
      if (separated > 0) out.rise[groupOf[b]] += std::max(0.0f, logP - lastPercussive[b]);
      lastPercussive[b] = logP;
    }
    out.total = static_cast<float>(total);

    // Movement of the partials: the change of the magnitudes where the harmonic part leads.
    if (!lastRaw.empty()) {
      double change = 0, sum = 0;
      for (size_t k = binOf(250); k <= binOf(4000); ++k) {
        if (harmonic[k] <= percussive[k]) continue;
        change += std::fabs(raw[k] - lastRaw[k]);
        sum += raw[k] + lastRaw[k];
      }
      out.tonalFlux = sum > 0 ? static_cast<float>(change / sum) : 0;
    }
    lastRaw = raw;

    // The lowest octaves: where the strongest partial lies and how much of the energy it holds.
    const size_t lowFrom = binOf(30), lowSplit = binOf(70), lowTo = binOf(250);
    double low = 0, lowest = 0, peak = 0;
    size_t top = lowFrom;
    for (size_t k = lowFrom; k <= lowTo; ++k) {
      low += harmonic[k];
      if (k < lowSplit) lowest += harmonic[k];
      if (harmonic[k] > harmonic[top]) top = k;
    }
    for (size_t k = top - 1; k <= top + 1; ++k) peak += harmonic[k];
    out.lowLevel = dB(low);
    out.lowPeak = low > 0 ? static_cast<float>(peak / low) : 0;
    out.lowRatio = dB(lowest) - dB(low - lowest);
    if (low > 0 && top > lowFrom && top < lowTo) {
      const double a = std::sqrt(harmonic[top - 1]), b = std::sqrt(harmonic[top]), c = std::sqrt(harmonic[top + 1]);
      const double offset = a - 2 * b + c < 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
      out.lowPitch = static_cast<float>(std::log2((static_cast<double>(top) + offset) * binHz()));
    }
    double middle = 0;
    for (size_t k = binOf(300); k <= binOf(3000); ++k) middle += harmonic[k];
    out.middle = dB(middle);

    // The strongest partial of a melody's range, found between bins: a voice's vibrato moves it by
    // less than a bin.
    size_t strongest = binOf(150);
    double melodic = 0;
    for (size_t k = binOf(150); k <= binOf(1000); ++k) {
      melodic += harmonic[k];
      if (harmonic[k] > harmonic[strongest]) strongest = k;
    }
    if (melodic > 0 && harmonic[strongest] > 0.2 * melodic && strongest > binOf(150) && strongest < binOf(1000)) {
      const double a = std::sqrt(harmonic[strongest - 1]), b = std::sqrt(harmonic[strongest]), c = std::sqrt(harmonic[strongest + 1]);
      const double offset = a - 2 * b + c < 0 ? 0.5 * (a - c) / (a - 2 * b + c) : 0;
      out.melody = static_cast<float>(12 * std::log2((static_cast<double>(strongest) + offset) * binHz() / 440));
    }
    frames.push_back(out);
    ++separated;
  }
};

int64_t ActivityBlocks::centre(size_t i) {
  // A frame reports the middle of its window.
  return static_cast<int64_t>((i * kActivityBlockFrames + kActivityBlockFrames / 2) * kActivityFrameHop + kWindow / 2);
}

int64_t ActivityBlocks::length() { return static_cast<int64_t>(kActivityBlockFrames * kActivityFrameHop); }

ActivityFeatures::ActivityFeatures() : state_(std::make_unique<State>()) {}
ActivityFeatures::~ActivityFeatures() = default;

void ActivityFeatures::push(const float* samples, size_t count) {
  state_->framer.push(samples, count, [&](const double* frame) { state_->frame(frame); });
}

ActivityBlocks ActivityFeatures::finish() {
  State& s = *state_;
  s.framer.flush([&](const double* frame) { s.frame(frame); });
  while (s.separated < s.received) s.separate(s.separated);
  const std::vector<Frame>& frames = s.frames;
  ActivityBlocks out;
  if (frames.empty()) return out;

  // The song's loud parts: the 95th percentile of the frames' loudness.
  std::vector<float> loudness;
  for (const Frame& f : frames) loudness.push_back(dB(f.total));
  std::vector<float> sorted = loudness;
  std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(sorted.size() * 95 / 100), sorted.end());
  const float reference = sorted[sorted.size() * 95 / 100];

  out.count = (frames.size() + kActivityBlockFrames - 1) / kActivityBlockFrames;
  out.features.assign(out.count * kActivityFeatures, 0);
  out.level.assign(out.count, 0);
  for (size_t i = 0; i < out.count; ++i) {
    const size_t middle = std::min(frames.size() - 1, i * kActivityBlockFrames + kActivityBlockFrames / 2);
    const size_t from = middle >= kContext ? middle - kContext : 0;
    const size_t to = std::min(frames.size(), middle + kContext + 1);
    const double n = static_cast<double>(to - from);
    std::array<double, kActivityFeatures> v{};
    double levelSum = 0, levelSquares = 0, fluxSquares = 0, lowTop = -1e9, kickSquares = 0, moving = 0, fluxy = 0;
    double pitchSum = 0, pitchSquares = 0, pitched = 0, blockEnergy = 0;
    for (size_t t = from; t < to; ++t) lowTop = std::max(lowTop, static_cast<double>(frames[t].lowLevel));
    for (size_t t = from; t < to; ++t) {
      const Frame& f = frames[t];
      const float total = dB(f.total);
      for (size_t b = 0; b < kBands; ++b) {
        v[b] += dB(f.harmonic[b]) - total;
        v[kBands + b] += dB(f.percussive[b]) - total;
      }
      double h = 0, p = 0;
      for (size_t b = 0; b < kBands; ++b) {
        h += f.harmonic[b];
        p += f.percussive[b];
      }
      v[54] += dB(h) - reference;
      v[55] += dB(p) - reference;
      levelSum += total;
      levelSquares += static_cast<double>(total) * total;
      for (size_t g = 0; g < kGroups; ++g) v[57 + g] += f.rise[g];
      v[63] += f.tonalFlux;
      fluxSquares += static_cast<double>(f.tonalFlux) * f.tonalFlux;
      if (f.tonalFlux > 0.3f) fluxy += 1;
      if (!std::isnan(f.lowPitch) && f.lowLevel > lowTop - 20) {
        pitchSum += f.lowPitch;
        pitchSquares += static_cast<double>(f.lowPitch) * f.lowPitch;
        pitched += 1;
      }
      v[66] += f.lowPeak;
      v[67] += f.lowRatio;
      if (t >= from + 4) moving += std::fabs(f.middle - frames[t - 4].middle);
      double midP = 0;
      for (size_t b = 10; b < 20; ++b) midP += f.percussive[b];
      v[70] += f.middle - dB(midP);
      v[71] = std::max(v[71], static_cast<double>(f.rise[0]));
      v[72] = std::max(v[72], static_cast<double>(f.rise[4]));
      kickSquares += static_cast<double>(f.rise[0]) * f.rise[0];
      if (t >= i * kActivityBlockFrames && t < (i + 1) * kActivityBlockFrames) blockEnergy = std::max(blockEnergy, static_cast<double>(f.total));
    }
    for (size_t k = 0; k < 56; ++k) v[k] /= n;
    const double levelMean = levelSum / n;
    v[56] = std::sqrt(std::max(0.0, levelSquares / n - levelMean * levelMean));
    for (size_t g = 0; g < kGroups; ++g) v[57 + g] /= n;
    v[63] /= n;
    v[64] = std::sqrt(std::max(0.0, fluxSquares / n - v[63] * v[63]));
    if (pitched >= 2) {
      const double mean = pitchSum / pitched;
      v[65] = 12 * std::sqrt(std::max(0.0, pitchSquares / pitched - mean * mean));  // semitones
    } else {
      v[65] = 12;
    }
    v[66] /= n;
    v[67] /= n;
    v[68] = to - from > 4 ? moving / (n - 4) : 0;
    v[69] = fluxy / n;
    v[70] /= n;
    v[73] = std::sqrt(std::max(0.0, kickSquares / n - (v[57] * v[57])));
    // Vibrato: how far the melody's partial swings away from the middle of its neighbours half a
    // vibrato's period (four frames) either way, within held notes.
    double swing = 0, held = 0;
    for (size_t t = from + 4; t + 4 < to; ++t) {
      const float before = frames[t - 4].melody, now = frames[t].melody, after = frames[t + 4].melody;
      if (std::isnan(before) || std::isnan(now) || std::isnan(after) || std::fabs(after - before) > 1) continue;
      swing += std::min(1.0f, std::fabs(now - 0.5f * (before + after)));
      held += 1;
    }
    v[74] = held > 0 ? swing / held : 0;
    v[75] = held / n;
    for (size_t k = 0; k < kActivityFeatures; ++k) out.features[i * kActivityFeatures + k] = static_cast<float>(v[k]);
    out.level[i] = blockEnergy < kSilentEnergy ? -200.0f : std::min(0.0f, dB(blockEnergy) - reference);
  }
  return out;
}

}  // namespace musicunderstanding

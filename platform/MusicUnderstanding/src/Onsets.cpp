#include "Onsets.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <deque>

#include <dsp/transforms/FFT.h>

#include "Engine.h"
#include "Framer.h"

namespace musicunderstanding {

namespace {

constexpr size_t kWindow = 2048;          // 46 ms: bins of 21.5 Hz, fine enough to keep the bass drum apart
constexpr size_t kTimeMedian = 17;        // frames (200 ms): longer than a drum hit, shorter than a held chord
constexpr size_t kFrequencyMedian = 7;    // bands (just over an octave): narrower than a drum hit's spread
constexpr double kGroupTops[kDrumBands] = {150, 400, 1500, 5000, 10000, 1e9};  // Hz

// Band edges in FFT bins: six to the octave from 27.5 Hz to 16 kHz, each at least one bin wide.
std::vector<size_t> bandEdges() {
  const double binHz = static_cast<double>(kEngineRate) / kWindow;
  std::vector<size_t> edges;
  for (int k = 0;; ++k) {
    double hz = 27.5 * std::pow(2.0, k / 6.0);
    if (hz > 16000) break;
    size_t bin = std::max<size_t>(1, static_cast<size_t>(std::lround(hz / binHz)));
    if (edges.empty() || bin > edges.back()) edges.push_back(bin);
  }
  return edges;
}

float medianOf(float* values, size_t count) {
  std::nth_element(values, values + count / 2, values + count);
  return values[count / 2];
}

}  // namespace

struct PercussiveOnsets::State {
  std::vector<size_t> edges = bandEdges();
  size_t bands = edges.size() - 1;
  std::vector<size_t> group;
  FFTReal fft{static_cast<int>(kWindow)};
  Framer framer{kWindow, kOnsetHop};
  std::vector<double> window, windowed, magnitude;
  std::deque<std::vector<float>> recent;  // band magnitudes of the last frames, for the median in time
  size_t received = 0;                    // frames seen
  size_t separated = 0;                   // frames whose percussive part is known
  std::vector<float> lastPercussive;      // log magnitudes of the last separated frame
  std::array<std::vector<float>, kDrumBands> onsets;

  State() : window(kWindow), windowed(kWindow), magnitude(kWindow) {
    for (size_t i = 0; i < kWindow; ++i) window[i] = 0.5 - 0.5 * std::cos(2 * M_PI * static_cast<double>(i) / kWindow);
    const double binHz = static_cast<double>(kEngineRate) / kWindow;
    for (size_t b = 0; b < bands; ++b) {
      double from = static_cast<double>(edges[b]) * binHz, to = static_cast<double>(edges[b + 1]) * binHz;
      size_t g = 0;
      while (g + 1 < kDrumBands && (from + to) / 2 > kGroupTops[g]) ++g;
      group.push_back(g);
    }
  }

  void frame(const double* samples) {
    for (size_t i = 0; i < kWindow; ++i) windowed[i] = samples[i] * window[i];
    fft.forwardMagnitude(windowed.data(), magnitude.data());
    std::vector<float> level(bands);
    for (size_t b = 0; b < bands; ++b) {
      double energy = 0;
      for (size_t k = edges[b]; k < edges[b + 1]; ++k) energy += magnitude[k] * magnitude[k];
      level[b] = static_cast<float>(std::sqrt(energy));
    }
    recent.push_back(std::move(level));
    ++received;
    // The frame in the middle of the time window can be separated now.
    if (received > kTimeMedian / 2) separate(received - 1 - kTimeMedian / 2);
    if (recent.size() > kTimeMedian) recent.pop_front();
  }

  // Splits frame `at` (whose neighbours in time are in `recent`) and appends its band onsets.
  void separate(size_t at) {
    const size_t first = received - recent.size();  // frame number of recent.front()
    const size_t from = at >= kTimeMedian / 2 ? at - kTimeMedian / 2 : 0;
    const size_t to = std::min(received, at + kTimeMedian / 2 + 1);
    const std::vector<float>& level = recent[at - first];
    std::array<float, kTimeMedian> inTime{};
    std::array<float, kFrequencyMedian> inFrequency{};
    std::array<float, kDrumBands> rise{};
    std::vector<float> percussive(bands);
    for (size_t b = 0; b < bands; ++b) {
      size_t n = 0;
      for (size_t f = from; f < to; ++f) inTime[n++] = recent[f - first][b];
      const float harmonic = medianOf(inTime.data(), n);
      n = 0;
      for (size_t c = b >= kFrequencyMedian / 2 ? b - kFrequencyMedian / 2 : 0; c < std::min(bands, b + kFrequencyMedian / 2 + 1); ++c)
        inFrequency[n++] = level[c];
      const float spread = medianOf(inFrequency.data(), n);
      // Soft mask: the share of the band that is percussive.
      const float p2 = spread * spread, h2 = harmonic * harmonic;
      const float share = p2 + h2 > 0 ? p2 / (p2 + h2) : 0;
      percussive[b] = std::log1p(level[b] * share);
      if (!lastPercussive.empty())
        rise[group[b]] += std::max(0.0f, percussive[b] - lastPercussive[b]);
    }
    lastPercussive = std::move(percussive);
    for (size_t g = 0; g < kDrumBands; ++g) onsets[g].push_back(rise[g]);
    ++separated;
  }
};

PercussiveOnsets::PercussiveOnsets() : state_(std::make_unique<State>()) {}
PercussiveOnsets::~PercussiveOnsets() = default;

void PercussiveOnsets::push(const float* samples, size_t count) {
  state_->framer.push(samples, count, [&](const double* frame) { state_->frame(frame); });
}

void PercussiveOnsets::finish() {
  State& s = *state_;
  s.framer.flush([&](const double* frame) { s.frame(frame); });
  while (s.separated < s.received) s.separate(s.separated);
}

size_t PercussiveOnsets::frames() const { return state_->separated; }

const std::vector<float>& PercussiveOnsets::band(size_t group) const { return state_->onsets[group]; }

// A rise shows in the frame whose window's centre has just passed it, less a quarter of the hop on
// average.
double PercussiveOnsets::samplePosition(double frame) { return frame * kOnsetHop + kWindow / 2.0 - kOnsetHop / 2.0; }

}  // namespace musicunderstanding

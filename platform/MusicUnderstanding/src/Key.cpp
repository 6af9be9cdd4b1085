#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <mutex>

#include <dsp/keydetection/GetKeyMode.h>

#include "Engine.h"
#include "Framer.h"

namespace musicunderstanding {

namespace {

// The detector's own averaging is kept short (about two seconds of chroma, no median) so that it
// answers quickly; the smoothing over time happens afterwards, looking both ways.
constexpr double kChromaAverageSeconds = 2;
constexpr double kMedianSeconds = 0.5;
// Cost of a change of key, in blocks (0.74 s each) that disagree with the region's key: a region
// must be clearly longer than this to stand on its own, so chord changes do not flicker the key.
constexpr double kChangeCost = 5;
constexpr double kParallel = 0.3;  // a minor key against its parallel major, or the other way
constexpr int kStates = 25;  // 0: no key (silence); 1-12 major, 13-24 minor, each from C upwards
constexpr double kSilence = 1e-4;  // block RMS below this (-80 dBFS) has no key

// How badly a block that sounds like key `heard` fits a region in key `state`: 0 for the same
// key, growing with the distance on the circle of fifths (a minor key sits with its relative
// major), so that the IV and V chords of a key count nearly as the key itself. A minor key is
// also near its parallel major: with drums over the chords the detector often hears the third
// wrong, and an A major passage heard partly as A minor must not count for C major.
double mismatch(int heard, int state) {
  if (heard == state) return 0;
  if (heard == 0 || state == 0) return 1;
  auto fifths = [](int key) {
    int pitch = (key - 1) % 12;
    if (key > 12) pitch = (pitch + 3) % 12;  // relative major
    return (pitch * 7) % 12;
  };
  int d = std::abs(fifths(heard) - fifths(state));
  d = std::min(d, 12 - d);
  const bool modeChange = (heard > 12) != (state > 12);
  double relative = 0.35 * d + (modeChange ? 0.15 : 0);
  double parallel = modeChange && (heard - 1) % 12 == (state - 1) % 12 ? kParallel : 1;
  return std::min({1.0, relative, parallel});
}

// Most likely key sequence given the detector's per-block answers (Viterbi, with a fixed cost for
// each change of key and the mismatch cost for each block).
std::vector<int> smooth(const std::vector<int>& labels) {
  size_t n = labels.size();
  std::vector<double> cost(kStates), next(kStates);
  std::vector<std::vector<unsigned char>> from(n, std::vector<unsigned char>(kStates));
  for (int k = 0; k < kStates; ++k) cost[k] = mismatch(labels[0], k);
  for (size_t t = 1; t < n; ++t) {
    int best = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
    for (int k = 0; k < kStates; ++k) {
      double stay = cost[k], move = cost[best] + kChangeCost;
      int origin = stay <= move ? k : best;
      next[k] = std::min(stay, move) + mismatch(labels[t], k);
      from[t][k] = static_cast<unsigned char>(origin);
    }
    cost.swap(next);
  }
  std::vector<int> path(n);
  path[n - 1] = static_cast<int>(std::min_element(cost.begin(), cost.end()) - cost.begin());
  for (size_t t = n - 1; t > 0; --t) path[t - 1] = from[t][path[t]];
  return path;
}

}  // namespace

struct KeyAnalyser::State {
  GetKeyMode detector{kEngineRate, 440.0f, kChromaAverageSeconds, kMedianSeconds};
  size_t block = detector.getBlockSize();
  size_t hop = detector.getHopSize();
  size_t averaged = 1;  // blocks that each answer averages over
  Framer framer{block, hop};
  std::vector<int> labels;
  int64_t consumed = 0;
};

KeyAnalyser::KeyAnalyser() : state_(std::make_unique<State>()) {
  double blockSeconds = static_cast<double>(state_->hop) / kEngineRate;
  state_->averaged = std::max<size_t>(1, static_cast<size_t>(std::ceil(kChromaAverageSeconds / blockSeconds)));
}
KeyAnalyser::~KeyAnalyser() = default;

namespace {

// The detector's answer for one block, or 0 when the block is silent (the detector still names a
// key for silence).
int labelOf(GetKeyMode& detector, const double* frame, size_t length) {
  double energy = 0;
  for (size_t i = 0; i < length; ++i) energy += frame[i] * frame[i];
  // The detector rotates its static key profiles in place during each call (a full turn, so they
  // are back in place afterwards): detectors of concurrent sessions must take turns.
  static std::mutex profiles;
  int key;
  {
    std::lock_guard<std::mutex> lock(profiles);
    key = detector.process(const_cast<double*>(frame));
  }
  if (std::sqrt(energy / static_cast<double>(length)) < kSilence) return 0;
  return key >= 0 && key < kStates ? key : 0;
}

}  // namespace

void KeyAnalyser::push(const float* samples, size_t count) {
  State& s = *state_;
  s.framer.push(samples, count, [&](const double* frame) { s.labels.push_back(labelOf(s.detector, frame, s.block)); });
}

std::optional<std::vector<KeyRegion>> KeyAnalyser::finish(int64_t totalSamples) {
  State& s = *state_;
  // A tail of more than half a block still gets an answer of its own.
  if (s.labels.empty() || s.framer.pending() > s.block / 2) {
    s.framer.flush([&](const double* frame) { s.labels.push_back(labelOf(s.detector, frame, s.block)); });
  }
  if (s.labels.empty()) return std::nullopt;
  std::vector<int> path = smooth(s.labels);

  // Answer i averages the blocks up to and including block i, so it describes the time around
  // the middle of those blocks; a change between answers i-1 and i is placed halfway between the
  // two middles.
  auto changeAt = [&](size_t i) -> int64_t {
    double blocks = static_cast<double>(i) + 0.5 - static_cast<double>(s.averaged) / 2;
    int64_t at = static_cast<int64_t>(blocks * static_cast<double>(s.hop));
    return std::clamp<int64_t>(at, 0, totalSamples);
  };

  std::vector<KeyRegion> regions;
  size_t start = 0;
  for (size_t i = 1; i <= path.size(); ++i) {
    if (i < path.size() && path[i] == path[start]) continue;
    int key = path[start];
    int64_t from = start == 0 ? 0 : changeAt(start);
    int64_t to = i == path.size() ? totalSamples : changeAt(i);
    if (key > 0 && to > from) regions.push_back(KeyRegion{{from, to}, (key - 1) % 12, key > 12});
    start = i;
  }
  if (regions.empty()) return std::nullopt;
  return regions;
}

}  // namespace musicunderstanding

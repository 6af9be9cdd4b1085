#include "Meter.h"

#include <algorithm>
#include <cmath>

namespace musicunderstanding {

double strongestNear(const std::vector<double>& onsets, double position, long reach) {
  long centre = std::lround(position);
  double best = 0;
  for (long i = centre - reach; i <= centre + reach; ++i)
    if (i >= 0 && i < static_cast<long>(onsets.size())) best = std::max(best, onsets[static_cast<size_t>(i)]);
  return best;
}

namespace {

// A hit a frame early or late is still on the point.
double near(const std::vector<double>& band, double position) { return strongestNear(band, position, 1); }

}  // namespace

GridFeatures gridFeatures(const DrumOnsets& drums, const std::vector<double>& beats, double framesPerSecond) {
  GridFeatures g;
  if (beats.size() < 4) return g;
  const size_t n = beats.size() - 1;
  g.bpm = 60 * framesPerSecond * static_cast<double>(n) / (beats.back() - beats.front());
  // The sound of each beat: the share of each percussive band in its onset.
  std::vector<std::array<double, kMeterBands - 1>> shapes;
  for (size_t i = 0; i < n; ++i) {
    const double period = beats[i + 1] - beats[i];
    std::array<double, kMeterBands - 1> shape{};
    double sum = 0;
    for (size_t b = 0; b < kMeterBands; ++b) {
      const double on = near(drums.bands[b], beats[i]);
      g.on[b] += on;
      for (size_t k = 0; k < 3; ++k) g.between[b][k] += near(drums.bands[b], beats[i] + GridFeatures::kFractions[k] * period);
      if (b + 1 < kMeterBands) {
        shape[b] = on;
        sum += on;
      }
    }
    if (sum > 0)
      for (double& x : shape) x /= sum;
    shapes.push_back(shape);
  }
  for (size_t b = 0; b < kMeterBands; ++b) {
    g.on[b] /= static_cast<double>(n);
    for (double& x : g.between[b]) x /= static_cast<double>(n);
  }
  // Alternation: each beat unlike the next and like the one after.
  auto distance = [&](size_t a, size_t b) {
    double d = 0;
    for (size_t k = 0; k + 1 < kMeterBands; ++k) d += std::fabs(shapes[a][k] - shapes[b][k]);
    return d;
  };
  for (size_t i = 0; i + 2 < shapes.size(); ++i) g.alternation += distance(i, i + 1) - distance(i, i + 2);
  if (shapes.size() > 2) g.alternation /= static_cast<double>(shapes.size() - 2);
  return g;
}

namespace {

constexpr size_t kPercussiveBands = kMeterBands - 1;  // the last band is the whole spectrum's
constexpr size_t kHalfway = 1;                          // index of 0.5 in GridFeatures::kFractions

// Log of a ratio of two mean strengths, steady where both are near nothing.
double logRatio(double a, double b) { return std::log((a + 0.05) / (b + 0.05)); }

// How well a level of the beat fits what a listener taps; higher is better. The tempo is sought
// near 110 BPM, an octave either way costing little. A level whose points halfway between its
// beats carry onsets nearly as strong as the beats themselves is too slow: those points are beats.
// So is one whose points a third of the way carry bass drum and snare nearly as strong as its
// beats; the hats and guitars of a shuffle or a 12/8 play those triplets without making them
// beats. Both measures saturate, so that a grid whose between-points are merely empty does not
// gain for it. Strong beats count for it.
double levelScore(const GridFeatures& g) {
  double on = 0, half = 0;
  for (size_t b = 0; b < kPercussiveBands; ++b) {
    on += g.on[b];
    half += g.between[b][kHalfway];
  }
  double drums = 0, drumThirds = 0;  // bass drum and snare body
  for (size_t b = 0; b < 2; ++b) {
    drums += g.on[b];
    drumThirds += (g.between[b][0] + g.between[b][2]) / 2;
  }
  const double octaves = std::log2(g.bpm / 110);
  const double halfway = logRatio(half, on), third = logRatio(drumThirds, drums);
  return -1.75 * octaves * octaves - 0.875 * std::max(std::max(halfway, third), -1.5) - 2.75 * std::max(third, -0.5) +
         1.45 * std::log(on + 1e-9);
}

// Whether the grid `at` is on the beat rather than `off`, the same grid half a beat later: bass
// drum, snare body and cymbals on the beats rather than between, the whole spectrum's onsets
// there too, the beats alternating in sound (bass drum, snare) where the offbeats do not, and the
// chords changing on the beats (an offbeat grid splits each change over two beats).
double phaseScore(const GridFeatures& at, const GridFeatures& off) {
  auto onBeat = [&](size_t band) { return logRatio(at.on[band], at.between[band][kHalfway]); };
  return 0.5 * onBeat(0) + onBeat(1) + 0.5 * onBeat(4) + onBeat(kMeterBands - 1) + 5 * (at.alternation - off.alternation) +
         3 * std::log(at.changeGathering / off.changeGathering);
}

// Whether a level is too slow, from the level twice as fast (`faster`): where bass drum and snare
// hit as hard halfway between its beats as on them, they play four to each beat of the slower
// level (double bass drum, blast beats), and a beat is never counted that slowly. Charts of fast
// metal count this faster pulse, which a tempo sought near 110 BPM would halve. A backbeat or
// eighth-note drumming leaves the halfway points of the faster level clearly weaker (on the dev
// songs, 0.43 and above in logarithms, against 0.21 and below where the faster level is right).
// 0 when the slower level stands; up to the largest penalty when the drums are even.
double tooSlow(const GridFeatures& faster) {
  constexpr double kEven = 0.4, kWeight = 8;
  const double drums = faster.on[0] + faster.on[1], between = faster.between[0][kHalfway] + faster.between[1][kHalfway];
  return kWeight * std::clamp(kEven - logRatio(drums, between), 0.0, kEven);
}

}  // namespace

size_t chooseMeter(const std::vector<MeterCandidate>& candidates) {
  // Each level comes as its tracked grid (shift 0) and the same grid half a beat later.
  size_t best = candidates.size();
  double bestScore = 0;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].shift != 0) continue;
    double score = levelScore(candidates[i].features);
    for (const MeterCandidate& faster : candidates)
      if (faster.shift == 0 && faster.ratio * 2 == candidates[i].ratio) score -= tooSlow(faster.features);
    if (best == candidates.size() || score > bestScore) {
      best = i;
      bestScore = score;
    }
  }
  if (best == candidates.size()) return 0;
  for (size_t j = 0; j < candidates.size(); ++j)
    if (j != best && candidates[j].ratio == candidates[best].ratio &&
        phaseScore(candidates[best].features, candidates[j].features) < 0)
      return j;
  return best;
}

}  // namespace musicunderstanding

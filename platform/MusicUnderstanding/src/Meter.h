// The metrical level and phase of the beat: of beat grids that all fit the onsets (the tracked
// pulse, twice, half, three halves... as fast, on the beat or half a beat later), the one a
// listener taps.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

namespace musicunderstanding {

// Onset strength per frame in a few bands: the percussive groups of PercussiveOnsets, then the
// whole spectrum's (harmonic changes too).
constexpr size_t kMeterBands = 7;
struct DrumOnsets {
  std::array<std::vector<double>, kMeterBands> bands;  // each scaled to a mean of 1
  size_t frames() const { return bands[0].size(); }
};

// What a grid of beats meets, per band: the mean strength on the beats, and at the points a third,
// a half and two thirds of the way to the next beat.
struct GridFeatures {
  static constexpr double kFractions[] = {1.0 / 3, 0.5, 2.0 / 3};
  std::array<double, kMeterBands> on{};
  std::array<std::array<double, 3>, kMeterBands> between{};
  double alternation = 0;  // how much beats alternate in sound (bass drum, snare, bass drum, snare)
  double changeGathering = 1;  // how much the harmonic change gathers on one beat in four (1: evenly)
  double bpm = 0;
};

// The strongest onset within `reach` frames of a position (onset frames).
double strongestNear(const std::vector<double>& onsets, double position, long reach);

GridFeatures gridFeatures(const DrumOnsets& drums, const std::vector<double>& beats, double framesPerSecond);

struct MeterCandidate {
  std::vector<double> beats;  // onset frames
  double ratio;               // its period over the tracked pulse's
  double shift;               // 0, or 0.5 for the same grid half a beat later
  GridFeatures features;
};

// Index of the candidate a listener would tap.
size_t chooseMeter(const std::vector<MeterCandidate>& candidates);

}  // namespace musicunderstanding

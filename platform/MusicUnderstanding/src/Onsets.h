// Onsets of the percussive part of a song. The spectrum is cut into bands of a sixth of an
// octave and split into a harmonic part (steady in time: chords, bass notes, a sung line) and a
// percussive part (steady across the bands: drum hits, picked chugs) by median filtering in time
// and in frequency; the rise of each percussive band from one frame to the next is its onset.
// Band recordings bury the drums under distorted guitars that ring for whole beats, and this is
// what lets the drums be heard through them.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>

namespace musicunderstanding {

// Onset frames: one every kOnsetHop samples at the engine rate.
constexpr size_t kOnsetHop = 512;

// The groups of bands that carry the drums apart: bass drum (< 150 Hz), snare body (to 400 Hz),
// guitars and voices (to 1.5 kHz), snare crack and the top of the guitars (to 5 kHz), hi-hats and
// snare noise (to 10 kHz), cymbals.
constexpr size_t kDrumBands = 6;

class PercussiveOnsets {
 public:
  PercussiveOnsets();
  ~PercussiveOnsets();
  void push(const float* samples, size_t count);
  // Ends the stream; after this the envelopes hold every frame.
  void finish();

  size_t frames() const;
  // Onset strength of one band group per frame.
  const std::vector<float>& band(size_t group) const;
  // Sample position (at the engine rate) of the onset that frame `frame` reports.
  static double samplePosition(double frame);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace musicunderstanding

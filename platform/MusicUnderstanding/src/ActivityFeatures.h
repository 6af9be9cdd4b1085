// What the instrument activity classifier hears, a block of a quarter second at a time: the
// spectrum split into a harmonic part (partials that hold: bass notes, chords, a sung line) and a
// percussive part (hits that spread across the spectrum: drums, picked chugs) by median filtering
// in time and in frequency; their shapes over third-octave bands, the drums' rises per band group,
// how much the partials move (a voice's vibrato and glides against a guitar's or synth's steady
// ones) and how steady the lowest pitch is (a bass line against a kick's decay). Each block's
// values are averaged over the second around it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace musicunderstanding {

constexpr size_t kActivityFeatures = 76;
constexpr size_t kActivityFrameHop = 1024;     // samples at the engine rate
constexpr size_t kActivityBlockFrames = 11;    // a block every 0.255 s

struct ActivityBlocks {
  size_t count = 0;
  std::vector<float> features;  // count x kActivityFeatures
  std::vector<float> level;     // dB of each block's loudness under the song's loud parts (0 or below; -200: silence)
  // Sample position of the middle of block `i`, and the block's length in samples.
  static int64_t centre(size_t i);
  static int64_t length();
};

class ActivityFeatures {
 public:
  ActivityFeatures();
  ~ActivityFeatures();
  void push(const float* samples, size_t count);
  ActivityBlocks finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace musicunderstanding

// The analysers behind the session: each consumes the decoded mono stream once and reports its
// findings in sample positions at the engine's rate.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace musicunderstanding {

constexpr int kEngineRate = 44100;

struct Span {
  int64_t start;  // samples
  int64_t end;
};

struct Rhythm {
  double bpm = 0;                 // 0 when no tempo was found
  std::vector<int64_t> beats;     // samples
  std::vector<int64_t> bars;      // samples, a subset of beats
};

class RhythmAnalyser {
 public:
  RhythmAnalyser();
  ~RhythmAnalyser();
  void push(const float* samples, size_t count);
  // Empty when the audio is too short or too quiet to hold a beat.
  std::optional<Rhythm> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct KeyRegion {
  Span span;
  int pitchClass;  // 0 = C ... 11 = B
  bool minor;
};

class KeyAnalyser {
 public:
  KeyAnalyser();
  ~KeyAnalyser();
  void push(const float* samples, size_t count);
  // Empty when no block of the audio had a key (silence).
  std::optional<std::vector<KeyRegion>> finish(int64_t totalSamples);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

struct Structure {
  std::vector<Span> segments;
  std::vector<Span> sections;
  // The sound over time, for placing the boundaries: one spectrum (unit length) per frame, the
  // frames `frameHop` samples apart with their centres `frameCentre` samples after the frame's start.
  std::vector<std::vector<float>> spectra;
  int64_t frameHop = 0;
  int64_t frameCentre = 0;
};

class StructureAnalyser {
 public:
  StructureAnalyser();
  ~StructureAnalyser();
  void push(const float* samples, size_t count);
  // Empty when the audio is too short to segment.
  std::optional<Structure> finish(int64_t totalSamples);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Moves each boundary between two segments onto a bar line: of the bars near it, the one where
// the sound changes most. Segments whose boundaries meet on one bar are joined, and the sections
// are made again from the segments, so that their edges stay segment edges.
void placeOnBars(Structure& structure, const std::vector<int64_t>& bars);

// Phrases: groups of four bars, each kept inside the segment that holds its first bar.
std::vector<Span> phrasesFromBars(const std::vector<Span>& segments, const std::vector<int64_t>& bars);

}  // namespace musicunderstanding

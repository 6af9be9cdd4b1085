#include <algorithm>
#include <cmath>

#include <dsp/onsets/DetectionFunction.h>
#include <dsp/tempotracking/DownBeat.h>
#include <dsp/tempotracking/TempoTrackV2.h>

#include "Engine.h"
#include "Framer.h"

namespace musicunderstanding {

namespace {

constexpr size_t kStep = 512;         // onset function hop: 11.6 ms at the engine rate
constexpr size_t kFrame = 1024;
constexpr size_t kSkip = 2;           // the first onset values only see the window filling up
constexpr size_t kDecimation = 16;    // audio rate the downbeat finder works at
constexpr double kFastestTempo = 200;  // a doubled tempo above this is not believed
constexpr double kHalvingFrom = 130;   // only tempos this fast may really be half as fast
constexpr double kSlowestHalf = 65;    // a halved tempo below this is not believed
constexpr double kMinSeconds = 3;      // shorter audio cannot show a beat

double frameSeconds() { return static_cast<double>(kStep) / kEngineRate; }

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  auto mid = v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2);
  std::nth_element(v.begin(), mid, v.end());
  return *mid;
}

// Tempo from beat positions (onset frames): the median over runs of eight beats, so that the
// frame grid's rounding averages out.
double tempoOf(const std::vector<double>& beats) {
  if (beats.size() < 2) return 0;
  size_t span = std::min<size_t>(8, beats.size() - 1);
  std::vector<double> periods;
  for (size_t i = 0; i + span < beats.size(); ++i) periods.push_back((beats[i + span] - beats[i]) / span);
  double period = median(periods);
  return period > 0 ? 60.0 / (period * frameSeconds()) : 0;
}

// Strongest onset value near a position (onset frames).
double onsetNear(const std::vector<double>& df, double position) {
  long centre = std::lround(position);
  double best = 0;
  for (long i = centre - 2; i <= centre + 2; ++i)
    if (i >= 0 && i < static_cast<long>(df.size())) best = std::max(best, df[static_cast<size_t>(i)]);
  return best;
}

// Beat trackers tend to lock onto every other beat of fast songs. When the points halfway
// between the found beats carry onsets nearly as strong as the beats themselves, they are beats
// too.
bool offbeatsAreBeats(const std::vector<double>& df, const std::vector<double>& beats) {
  if (beats.size() < 4) return false;
  std::vector<double> on, off;
  for (size_t i = 0; i + 1 < beats.size(); ++i) {
    on.push_back(onsetNear(df, beats[i]));
    off.push_back(onsetNear(df, (beats[i] + beats[i + 1]) / 2));
  }
  double onStrength = median(on);
  return onStrength > 0 && median(off) >= 0.5 * onStrength;
}

// The opposite mistake: on a slow song the tracker can count the offbeats (hi-hats between kick
// and snare) as beats. Then every other beat is much weaker than its neighbours. Returns the
// phase (0 or 1) of the true beats, or -1 when the beats are even.
int weakAlternateBeats(const std::vector<double>& df, const std::vector<double>& beats) {
  if (beats.size() < 8) return -1;
  std::vector<double> phase[2];
  for (size_t i = 0; i < beats.size(); ++i) phase[i % 2].push_back(onsetNear(df, beats[i]));
  double a = median(phase[0]), b = median(phase[1]);
  double strong = std::max(a, b), weak = std::min(a, b);
  if (strong <= 0 || weak >= 0.5 * strong) return -1;
  return a >= b ? 0 : 1;
}

}  // namespace

struct RhythmAnalyser::State {
  DetectionFunction onsets;
  DownBeat downbeats{static_cast<float>(kEngineRate), kDecimation, kStep};
  Framer framer{kFrame, kStep};
  std::vector<double> df;
  std::vector<float> block;  // kStep samples for the downbeat finder's decimator

  static DFConfig config() {
    DFConfig c{};
    c.stepSize = kStep;
    c.frameLength = kFrame;
    c.DFType = DF_COMPLEXSD;
    c.dbRise = 3;
    c.adaptiveWhitening = false;
    c.whiteningRelaxCoeff = -1;
    c.whiteningFloor = -1;
    return c;
  }
  State() : onsets(config()) { downbeats.setBeatsPerBar(4); }
};

RhythmAnalyser::RhythmAnalyser() : state_(std::make_unique<State>()) {}
RhythmAnalyser::~RhythmAnalyser() = default;

void RhythmAnalyser::push(const float* samples, size_t count) {
  State& s = *state_;
  s.framer.push(samples, count, [&](const double* frame) { s.df.push_back(s.onsets.processTimeDomain(frame)); });
  for (size_t i = 0; i < count; ++i) {
    s.block.push_back(samples[i]);
    if (s.block.size() == kStep) {
      s.downbeats.pushAudioBlock(s.block.data());
      s.block.clear();
    }
  }
}

std::optional<Rhythm> RhythmAnalyser::finish() {
  State& s = *state_;
  if (s.df.size() < kSkip + static_cast<size_t>(kMinSeconds / frameSeconds())) return std::nullopt;
  std::vector<double> df(s.df.begin() + kSkip, s.df.end());
  if (*std::max_element(df.begin(), df.end()) <= 1e-9) return std::nullopt;

  TempoTrackV2 tracker(static_cast<float>(kEngineRate), kStep);
  std::vector<double> periods(df.size()), tempi, beats;
  tracker.calculateBeatPeriod(df, periods, tempi);
  tracker.calculateBeats(df, periods, beats);

  double tempo = tempoOf(beats);
  if (tempo > 0 && 2 * tempo <= kFastestTempo && offbeatsAreBeats(df, beats)) {
    std::vector<double> fastPeriods(df.size()), fastTempi, fastBeats;
    tracker.calculateBeatPeriod(df, fastPeriods, fastTempi, 2 * tempo, true);
    tracker.calculateBeats(df, fastPeriods, fastBeats);
    double fast = tempoOf(fastBeats);
    if (std::fabs(fast / (2 * tempo) - 1) < 0.08) {
      beats = std::move(fastBeats);
    } else {
      // The tracker would not follow: put the offbeats in between by hand.
      std::vector<double> doubled;
      for (size_t i = 0; i < beats.size(); ++i) {
        doubled.push_back(beats[i]);
        if (i + 1 < beats.size()) doubled.push_back((beats[i] + beats[i + 1]) / 2);
      }
      beats = std::move(doubled);
    }
  }
  tempo = tempoOf(beats);
  if (tempo >= kHalvingFrom && tempo / 2 >= kSlowestHalf) {
    int phase = weakAlternateBeats(df, beats);
    if (phase >= 0) {
      std::vector<double> halved;
      for (size_t i = static_cast<size_t>(phase); i < beats.size(); i += 2) halved.push_back(beats[i]);
      beats = std::move(halved);
    }
  }
  if (beats.empty()) return std::nullopt;

  Rhythm r;
  r.bpm = tempoOf(beats);
  std::vector<double> framed;  // in the unskipped onset frames, as the downbeat finder counts
  for (double b : beats) {
    framed.push_back(b + kSkip);
    r.beats.push_back(std::llround((b + kSkip) * kStep));
  }
  if (framed.size() >= 2) {
    size_t length = 0;
    const float* audio = s.downbeats.getBufferedAudio(length);
    std::vector<int> down;
    s.downbeats.findDownBeats(audio, length, framed, down);
    for (int i : down)
      if (i >= 0 && static_cast<size_t>(i) < r.beats.size()) r.bars.push_back(r.beats[static_cast<size_t>(i)]);
  }
  return r;
}

}  // namespace musicunderstanding

#include <algorithm>
#include <array>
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
constexpr double kFastestTempo = 200;  // a doubled tempo above this needs the eighths to show too
constexpr double kFastestDoubled = 215;  // a doubled tempo above this is not believed
constexpr double kHalvingFrom = 160;   // only tempos this fast may really be half as fast
constexpr double kSlowestHalf = 65;    // a halved tempo below this is not believed
constexpr double kMinSeconds = 3;      // shorter audio cannot show a beat
constexpr double kTrackerSeconds = 12;  // the tempo tracker needs this much onset function
constexpr double kGridWindow = 10;     // seconds over which a fixed grid may stand in for the beats
// Bands of the onset frames' spectrum (bins of 43 Hz), about two to an octave: the timbre of a beat.
constexpr size_t kBands = 15;
constexpr size_t kBandEdges[kBands + 1] = {1, 2, 3, 4, 6, 8, 12, 16, 24, 32, 48, 64, 96, 128, 256, 512};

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

// Mean onset strength at a fixed fraction of the way from each beat to the next: 0 on the beats,
// 0.5 halfway between them.
double strengthBetween(const std::vector<double>& df, const std::vector<double>& beats, double fraction) {
  if (beats.size() < 2) return 0;
  double sum = 0;
  for (size_t i = 0; i + 1 < beats.size(); ++i) sum += onsetNear(df, beats[i] + fraction * (beats[i + 1] - beats[i]));
  return sum / static_cast<double>(beats.size() - 1);
}

// Mean onset strength at the beats.
double meanStrength(const std::vector<double>& df, const std::vector<double>& beats) {
  if (beats.empty()) return 0;
  double sum = 0;
  for (double b : beats) sum += onsetNear(df, b);
  return sum / static_cast<double>(beats.size());
}

// Whether doubling the tempo is believable from the onsets' metrical structure. At twice the
// tempo the points a quarter of the way between the found beats become the offbeats, and the
// eighth-note layer of a fast song (hi-hats, a strummed guitar) shows there nearly as strongly as
// at the halfway points. A song that really moves at the found tempo has a clear step down from
// its eighths (the halfway points) to its sixteenths. Above kFastestTempo the layer must be
// strong against the beats themselves too.
bool doubledTempoFits(const std::vector<double>& df, const std::vector<double>& beats, double doubled) {
  if (doubled > kFastestDoubled) return false;
  double on = strengthBetween(df, beats, 0);
  double halves = strengthBetween(df, beats, 0.5);
  double quarters = (strengthBetween(df, beats, 0.25) + strengthBetween(df, beats, 0.75)) / 2;
  if (on <= 0 || quarters < 0.6 * halves) return false;
  return quarters >= (doubled <= kFastestTempo ? 0.3 : 0.7) * on;
}

// How strongly a steady grid of the given period (onset frames) meets the onsets: in each window
// of kGridWindow seconds the best-placed grid's mean onset strength, averaged over the windows
// and set against the mean strength of all frames. Per window, so that slow drift does not matter.
double gridFit(const std::vector<double>& df, double period) {
  const size_t window = static_cast<size_t>(kGridWindow / frameSeconds());
  if (period < 1 || df.size() < window) return 0;
  double all = 0;
  for (double x : df) all += x;
  all /= static_cast<double>(df.size());
  if (all <= 0) return 0;
  auto strongest = [&](double position) {
    size_t centre = std::min(df.size() - 1, static_cast<size_t>(std::lround(position)));
    double best = df[centre];
    if (centre > 0) best = std::max(best, df[centre - 1]);
    if (centre + 1 < df.size()) best = std::max(best, df[centre + 1]);
    return best;
  };
  double sum = 0;
  size_t windows = 0;
  for (size_t start = 0; start + window <= df.size(); start += window, ++windows) {
    double best = 0;
    for (double phase = 0; phase < period; phase += 0.5) {
      double hits = 0;
      size_t count = 0;
      for (double at = static_cast<double>(start) + phase; at < static_cast<double>(start + window); at += period, ++count)
        hits += strongest(at);
      best = std::max(best, hits / static_cast<double>(count));
    }
    sum += best;
  }
  return sum / static_cast<double>(windows) / all;
}

// A tracker can settle on a period of one and a half beats when the bass drum plays a dotted
// pattern (on one, the "and" of two, ...). A grid three beats to its two is finer, and a finer
// grid normally meets weaker onsets on average; when it meets the onsets at least as well, it is
// the beat.
bool threeToTwoFits(const std::vector<double>& df, double tempo) {
  const double faster = 1.5 * tempo;
  if (faster > kFastestDoubled) return false;
  const double period = 60 / (tempo * frameSeconds());
  const double found = gridFit(df, period);
  return found > 0 && gridFit(df, period / 1.5) >= found;
}

// Low-band onsets (bass drum, bass notes) per onset frame: the rise of the band's level.
std::vector<double> lowRiseOf(const std::vector<double>& low, size_t frames) {
  std::vector<double> rise(frames);
  for (size_t j = 0; j < frames; ++j) {
    size_t k = j + kSkip;
    if (k >= 1 && k < low.size()) rise[j] = std::max(0.0, std::sqrt(low[k]) - std::sqrt(low[k - 1]));
  }
  return rise;
}

// The shape of the onsets near a position (onset frames): each band's strongest rise within two
// frames, as shares of their sum. `bands` holds kBands energies for each of `frames` frames.
std::array<double, kBands> onsetShape(const float* bands, size_t frames, double position) {
  std::array<double, kBands> shape{};
  long centre = std::lround(position);
  for (long f = std::max(1L, centre - 2); f <= centre + 2 && f < static_cast<long>(frames); ++f)
    for (size_t b = 0; b < kBands; ++b) {
      double now = bands[static_cast<size_t>(f) * kBands + b], before = bands[static_cast<size_t>(f - 1) * kBands + b];
      shape[b] = std::max(shape[b], std::sqrt(now) - std::sqrt(before));
    }
  double sum = 0;
  for (double x : shape) sum += x;
  if (sum > 0)
    for (double& x : shape) x /= sum;
  return shape;
}

// Backbeat: beats that alternate in sound (bass drum, snare, bass drum, snare), so that each
// differs more from the next than from the one after. Measured at the points a given fraction of
// the way from each beat to the next; offbeats (hi-hats, a rim on every "and") sound alike.
double alternation(const float* bands, size_t frames, const std::vector<double>& beats, double fraction) {
  std::vector<std::array<double, kBands>> shapes;
  for (size_t i = 0; i + 1 < beats.size(); ++i)
    shapes.push_back(onsetShape(bands, frames, beats[i] + fraction * (beats[i + 1] - beats[i])));
  if (shapes.size() < 3) return 0;
  auto distance = [&](size_t a, size_t b) {
    double d = 0;
    for (size_t k = 0; k < kBands; ++k) d += std::fabs(shapes[a][k] - shapes[b][k]);
    return d;
  };
  double sum = 0;
  for (size_t i = 0; i + 2 < shapes.size(); ++i) sum += distance(i, i + 1) - distance(i, i + 2);
  return sum / static_cast<double>(shapes.size() - 2);
}

// A tracker can lock onto a steady layer between the beats (an offbeat hi-hat, a syncopated
// riff). When the points a constant part of a beat later carry clearly stronger onsets both in
// the whole spectrum and in the low band, the beats are moved there. Both must agree: off-beat
// bass lines alone, or off-beat hi-hats alone, are common and do not move the beat. Halfway, the
// tracker's usual slip (it keeps the phase of a song's last bars), the whole spectrum being
// stronger is enough as long as the low band is not much weaker there, which is what marks the
// hi-hats. A clear backbeat halfway, where the beats show none, moves them too.
void correctPhase(const std::vector<double>& df, const std::vector<double>& lowRise, const float* bands,
                  std::vector<double>& beats) {
  constexpr int kSteps = 16;
  constexpr double kClearlyStronger = 1.2;
  constexpr double kStrongerHalfway = 1.1;
  constexpr double kLowNotMuchWeaker = 0.7;
  constexpr double kClearBackbeat = 0.1;
  if (beats.size() < 8) return;
  double on = strengthBetween(df, beats, 0), lowOn = strengthBetween(lowRise, beats, 0);
  if (on <= 0 || lowOn <= 0) return;
  int best = 0;
  double bestGain = kClearlyStronger;
  for (int k = 1; k < kSteps; ++k) {
    double fraction = static_cast<double>(k) / kSteps;
    double gain = std::min(strengthBetween(df, beats, fraction) / on, strengthBetween(lowRise, beats, fraction) / lowOn);
    if (gain > bestGain) {
      bestGain = gain;
      best = k;
    }
  }
  if (best == 0 && ((strengthBetween(df, beats, 0.5) >= kStrongerHalfway * on &&
                     strengthBetween(lowRise, beats, 0.5) >= kLowNotMuchWeaker * lowOn) ||
                    (alternation(bands, df.size(), beats, 0) < 0 &&
                     alternation(bands, df.size(), beats, 0.5) >= kClearBackbeat)))
    best = kSteps / 2;
  if (best == 0) return;
  double fraction = static_cast<double>(best) / kSteps;
  std::vector<double> moved;
  for (size_t i = 0; i < beats.size(); ++i) {
    double period = i + 1 < beats.size() ? beats[i + 1] - beats[i] : beats[i] - beats[i - 1];
    double at = beats[i] + fraction * period;
    if (at < static_cast<double>(df.size())) moved.push_back(at);
  }
  beats = std::move(moved);
}

// The sound of each beat: the mean band energies over the frames from it to the next beat, as
// logarithms, and the log of their sum (the beat's loudness).
struct BeatSound {
  std::vector<std::array<double, kBands>> bands;
  std::vector<double> loudness;
};

// `frameBands` holds kBands values for each of `frames` onset frames.
BeatSound beatSounds(const float* frameBands, size_t frames, const std::vector<double>& beats) {
  constexpr double kFloor = 1e-6;
  BeatSound out;
  for (size_t i = 0; i < beats.size(); ++i) {
    double period = i + 1 < beats.size() ? beats[i + 1] - beats[i] : (i > 0 ? beats[i] - beats[i - 1] : 1);
    size_t from = static_cast<size_t>(std::max(0L, std::lround(beats[i])));
    size_t to = std::min(frames, static_cast<size_t>(std::max(0L, std::lround(beats[i] + period))));
    std::array<double, kBands> sum{};
    for (size_t f = from; f < to; ++f)
      for (size_t b = 0; b < kBands; ++b) sum[b] += frameBands[f * kBands + b];
    double count = static_cast<double>(std::max<size_t>(1, to > from ? to - from : 0)), total = 0;
    for (double& e : sum) {
      total += e / count;
      e = std::log(kFloor + e / count);
    }
    out.bands.push_back(sum);
    out.loudness.push_back(std::log(kFloor + total));
  }
  return out;
}

// Which beat of each bar of four is the first, from four cues that each point at the bar line:
// the harmonic change between one beat and the next (chords change at the bar), the change of
// timbre from the previous beat, the rise in loudness from the bar before to the bar after (parts
// come in at a bar line), and, lighter, the low band's onsets (the bass drum marks the one). Each
// cue is summed per position in the bar and set against its mean over the four positions.
// Returns 0-3, the phase of the first downbeat among the beats.
int barPhase(const std::vector<double>& change, const std::vector<double>& lowRise, const BeatSound& sound,
             const std::vector<double>& beats) {
  constexpr int kCues = 4;
  constexpr double kWeights[kCues] = {1, 0.25, 0.25, 0.5};  // change, low band, timbre, rise
  double sums[kCues][4] = {};
  size_t count[4] = {};
  for (size_t i = 4; i + 4 < beats.size(); ++i) {
    size_t k = i % 4;
    double timbre = 0;
    for (size_t b = 0; b < kBands; ++b) timbre += std::fabs(sound.bands[i][b] - sound.bands[i - 1][b]);
    double before = 0, after = 0;
    for (size_t j = 0; j < 4; ++j) {
      before += sound.loudness[i - 4 + j];
      after += sound.loudness[i + j];
    }
    sums[0][k] += i - 1 < change.size() ? change[i - 1] : 0;
    sums[1][k] += onsetNear(lowRise, beats[i]);
    sums[2][k] += timbre;
    sums[3][k] += std::max(0.0, (after - before) / 4);
    ++count[k];
  }
  double score[4] = {};
  for (int c = 0; c < kCues; ++c) {
    double mean = 0;
    for (size_t k = 0; k < 4; ++k) {
      if (count[k] == 0) return 0;
      sums[c][k] /= static_cast<double>(count[k]);
      mean += sums[c][k] / 4;
    }
    if (mean > 0)
      for (size_t k = 0; k < 4; ++k) score[k] += kWeights[c] * sums[c][k] / mean;
  }
  return static_cast<int>(std::max_element(score, score + 4) - score);
}

// Second-order low-pass (bass drum and bass, below about 150 Hz), direct form I.
class LowPass {
 public:
  LowPass(double cutoff, double rate) {
    const double w = 2 * M_PI * cutoff / rate, alpha = std::sin(w) / std::sqrt(2.0), c = std::cos(w);
    const double a0 = 1 + alpha;
    b0_ = (1 - c) / 2 / a0;
    b1_ = (1 - c) / a0;
    b2_ = b0_;
    a1_ = -2 * c / a0;
    a2_ = (1 - alpha) / a0;
  }
  double operator()(double x) {
    double y = b0_ * x + b1_ * x1_ + b2_ * x2_ - a1_ * y1_ - a2_ * y2_;
    x2_ = x1_;
    x1_ = x;
    y2_ = y1_;
    y1_ = y;
    return y;
  }

 private:
  double b0_, b1_, b2_, a1_, a2_;
  double x1_ = 0, x2_ = 0, y1_ = 0, y2_ = 0;
};

}  // namespace

struct RhythmAnalyser::State {
  DetectionFunction onsets;
  LowPass lowPass{150, kEngineRate};
  std::vector<double> low;  // low-band energy of each kStep block
  double lowSum = 0;
  size_t lowCount = 0;
  DownBeat downbeats{static_cast<float>(kEngineRate), kDecimation, kStep};
  Framer framer{kFrame, kStep};
  std::vector<double> df;
  std::vector<float> bands;  // kBands energies per onset frame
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
  s.framer.push(samples, count, [&](const double* frame) {
    s.df.push_back(s.onsets.processTimeDomain(frame));
    const double* magnitude = s.onsets.getSpectrumMagnitude();
    for (size_t b = 0; b < kBands; ++b) {
      double energy = 0;
      for (size_t k = kBandEdges[b]; k < kBandEdges[b + 1]; ++k) energy += magnitude[k] * magnitude[k];
      s.bands.push_back(static_cast<float>(energy));
    }
  });
  for (size_t i = 0; i < count; ++i) {
    double y = s.lowPass(samples[i]);
    s.lowSum += y * y;
    if (++s.lowCount == kStep) {
      s.low.push_back(s.lowSum);
      s.lowSum = 0;
      s.lowCount = 0;
    }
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
  // The tracker finds no tempo in a short clip; silence after it lets it see the clip whole. Beats
  // in the silence are dropped.
  std::vector<double> padded(df);
  padded.resize(std::max(df.size(), static_cast<size_t>(kTrackerSeconds / frameSeconds())), 0.0);
  auto inClip = [&](std::vector<double>& found) {
    found.erase(std::lower_bound(found.begin(), found.end(), static_cast<double>(df.size())), found.end());
  };

  TempoTrackV2 tracker(static_cast<float>(kEngineRate), kStep);
  std::vector<double> periods(padded.size()), tempi, beats;
  tracker.calculateBeatPeriod(padded, periods, tempi);
  tracker.calculateBeats(padded, periods, beats);
  inClip(beats);
  // Tracks the beats again with the tempo held near `wanted`; empty when the tracker strays from it.
  auto trackAt = [&](double wanted) {
    std::vector<double> held(padded.size()), heldTempi, heldBeats;
    tracker.calculateBeatPeriod(padded, held, heldTempi, wanted, true);
    tracker.calculateBeats(padded, held, heldBeats);
    inClip(heldBeats);
    if (std::fabs(tempoOf(heldBeats) / wanted - 1) >= 0.08) heldBeats.clear();
    return heldBeats;
  };

  std::vector<double> lowRise = lowRiseOf(s.low, df.size());
  double tempo = tempoOf(beats);
  if (tempo > 0 && threeToTwoFits(df, tempo)) {
    std::vector<double> faster = trackAt(1.5 * tempo);
    if (!faster.empty()) {
      beats = std::move(faster);
      tempo = tempoOf(beats);
    }
  }
  if (tempo > 0 && offbeatsAreBeats(df, beats) && doubledTempoFits(df, beats, 2 * tempo)) {
    std::vector<double> fastBeats = trackAt(2 * tempo);
    // The offbeats put in between by hand keep the phase of the beats found first; the tracker's
    // own fast beats can drift onto the new offbeats in places. The stronger set wins.
    std::vector<double> doubled;
    for (size_t i = 0; i < beats.size(); ++i) {
      doubled.push_back(beats[i]);
      if (i + 1 < beats.size()) doubled.push_back((beats[i] + beats[i + 1]) / 2);
    }
    bool tracked = !fastBeats.empty() && meanStrength(df, fastBeats) > meanStrength(df, doubled);
    beats = tracked ? std::move(fastBeats) : std::move(doubled);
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
  const float* bands = s.bands.data() + kSkip * kBands;  // in step with df
  correctPhase(df, lowRise, bands, beats);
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
    // The finder's own choice is not used, only the beat-synchronous spectral change it measures.
    std::vector<int> down;
    s.downbeats.findDownBeats(audio, length, framed, down);
    std::vector<double> change;
    s.downbeats.getBeatSD(change);
    int phase = barPhase(change, lowRise, beatSounds(bands, df.size(), beats), beats);
    for (size_t i = static_cast<size_t>(phase); i < r.beats.size(); i += 4)
      r.bars.push_back(r.beats[i]);
  }
  return r;
}

}  // namespace musicunderstanding

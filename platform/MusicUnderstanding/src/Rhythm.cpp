#include <algorithm>
#include <array>
#include <cmath>

#include <dsp/onsets/DetectionFunction.h>
#include <dsp/tempotracking/DownBeat.h>

#include "Engine.h"
#include "BeatLattice.h"
#include "Framer.h"
#include "Meter.h"
#include "Onsets.h"

namespace musicunderstanding {

namespace {

constexpr size_t kStep = 512;         // onset function hop: 11.6 ms at the engine rate
constexpr size_t kFrame = 1024;
constexpr size_t kSkip = 2;           // the first onset values only see the window filling up
constexpr size_t kDecimation = 16;    // audio rate the downbeat finder works at
constexpr double kMinSeconds = 3;      // shorter audio cannot show a beat
constexpr double kFastestPulse = 235;  // BPM range of the pulse that seeds the levels
constexpr double kSlowestPulse = 40;
constexpr double kFastestBeat = 215;   // BPM range of the beat a listener taps
constexpr double kSlowestBeat = 50;
constexpr double kPreferredBpm = 120;  // the pulse is sought near here (an octave either way costs little)
constexpr double kDrift = 1.08;        // a song's tempo may drift this far from its mean either way
// Levels of the beat as multiples of the pulse's period, and shares of a beat the grid may be off by.
constexpr double kLevels[] = {1, 2, 0.5, 1.5, 2.0 / 3, 3, 1.0 / 3};
constexpr double kShifts[] = {0, 0.5};
constexpr double kBarCueDelay = 2;     // onset frames from a beat's rise to the top of its onset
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

// Low-band onsets (bass drum, bass notes) per onset frame: the rise of the band's level.
std::vector<double> lowRiseOf(const std::vector<double>& low, size_t frames) {
  std::vector<double> rise(frames);
  for (size_t j = 0; j < frames; ++j) {
    size_t k = j + kSkip;
    if (k >= 1 && k < low.size()) rise[j] = std::max(0.0, std::sqrt(low[k]) - std::sqrt(low[k - 1]));
  }
  return rise;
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
  // A rise out of near silence (the song's first notes, a return after a stop) is far larger in
  // logarithms than any part coming in, and would place every bar line by itself; beyond about
  // seven times the energy, a rise counts the same.
  constexpr double kLargestRise = 2;
  // A rise is set against its mean over the four positions plus this much (a tenth louder), so that
  // in a song where no part comes in, the few hundredths that loudness wavers by do not place the bar.
  constexpr double kRiseFloor = 0.1;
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
    sums[1][k] += strongestNear(lowRise, beats[i], 2);
    sums[2][k] += timbre;
    sums[3][k] += std::clamp((after - before) / 4, 0.0, kLargestRise);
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
    const double floor = c == 3 ? kRiseFloor : 0;
    if (mean > 0)
      for (size_t k = 0; k < 4; ++k) score[k] += kWeights[c] * (sums[c][k] + floor) / (mean + floor);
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
  PercussiveOnsets percussive;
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
  s.percussive.push(samples, count);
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

namespace {

// Each band scaled to a mean of 1, so that a loud band does not drown the others.
// `df` is the complex-domain onset function, whose frames start half a frame later.
DrumOnsets drumOnsets(const PercussiveOnsets& percussive, const std::vector<double>& df) {
  DrumOnsets drums;
  for (size_t band = 0; band < kMeterBands; ++band) {
    std::vector<double>& out = drums.bands[band];
    if (band < kDrumBands) {
      const std::vector<float>& raw = percussive.band(band);
      out.assign(raw.begin(), raw.end());
    } else {
      out.assign(percussive.frames(), 0.0);
      for (size_t t = 0; t < out.size(); ++t) {
        double at = PercussiveOnsets::samplePosition(static_cast<double>(t)) / kStep - kSkip;
        long i = std::lround(at);
        if (i >= 0 && i < static_cast<long>(df.size())) out[t] = df[static_cast<size_t>(i)];
      }
    }
    double mean = 0;
    for (double x : out) mean += x;
    mean /= static_cast<double>(std::max<size_t>(1, out.size()));
    if (mean > 0)
      for (double& x : out) x /= mean;
  }
  return drums;
}

// Autocorrelation of the onsets at lags `from` to `to` frames, over the whole song.
std::vector<double> autocorrelation(const std::vector<double>& onsets, int from, int to) {
  double mean = 0;
  for (double x : onsets) mean += x;
  mean /= static_cast<double>(std::max<size_t>(1, onsets.size()));
  std::vector<double> centred(onsets.size());
  for (size_t t = 0; t < onsets.size(); ++t) centred[t] = onsets[t] - mean;
  std::vector<double> r(static_cast<size_t>(to - from + 1));
  for (int lag = from; lag <= to; ++lag) {
    double sum = 0;
    for (size_t t = static_cast<size_t>(lag); t < centred.size(); ++t) sum += centred[t] * centred[t - static_cast<size_t>(lag)];
    r[static_cast<size_t>(lag - from)] = sum / static_cast<double>(centred.size() - static_cast<size_t>(lag));
  }
  return r;
}

double periodOf(double bpm) { return 60 / (bpm * frameSeconds()); }

// The bar finder and its cues count in the frames of the complex-domain onset function, and read
// each beat's sound from the frames after it: from the top of the beat's onset, not its rise.
double cueFrame(double onsetFrame) { return PercussiveOnsets::samplePosition(onsetFrame) / kStep + kBarCueDelay; }

// The harmonic change from each beat to the next (beats in onset frames), as the downbeat finder
// measures it on the spectra between the beats.
std::vector<double> harmonicChange(DownBeat& finder, const std::vector<double>& beats) {
  std::vector<double> framed;
  for (double b : beats) framed.push_back(cueFrame(b));
  size_t length = 0;
  const float* audio = finder.getBufferedAudio(length);
  // The finder's own choice is not used, only the beat-synchronous spectral change it measures.
  std::vector<int> down;
  finder.findDownBeats(audio, length, framed, down);
  std::vector<double> change;
  finder.getBeatSD(change);
  return change;
}

// How much the harmonic change gathers on one beat of each four (chords change on the beat, most
// at the bar line) rather than spreading over two, as it does on a grid half a beat off: the mean
// of each four beats' largest change over the mean change.
double changeGathering(const std::vector<double>& change) {
  double mean = 0, peaks = 0;
  size_t groups = 0;
  for (double x : change) mean += x;
  for (size_t k = 0; k + 4 <= change.size(); k += 4, ++groups)
    peaks += *std::max_element(change.begin() + static_cast<std::ptrdiff_t>(k), change.begin() + static_cast<std::ptrdiff_t>(k + 4));
  if (groups == 0 || mean <= 0) return 1;
  return peaks / static_cast<double>(groups) / (mean / static_cast<double>(change.size()));
}

}  // namespace

std::optional<Rhythm> RhythmAnalyser::finish() {
  State& s = *state_;
  s.percussive.finish();
  if (s.df.size() < kSkip + static_cast<size_t>(kMinSeconds / frameSeconds())) return std::nullopt;
  std::vector<double> df(s.df.begin() + kSkip, s.df.end());
  if (*std::max_element(df.begin(), df.end()) <= 1e-9) return std::nullopt;

  const DrumOnsets drums = drumOnsets(s.percussive, df);
  std::vector<double> onsets(drums.frames());
  for (size_t t = 0; t < onsets.size(); ++t)
    for (size_t b = 0; b < kDrumBands; ++b) onsets[t] += drums.bands[b][t];
  const int shortestPulse = static_cast<int>(std::floor(periodOf(kFastestPulse)));
  const int longestPulse = std::min(static_cast<int>(std::ceil(periodOf(kSlowestPulse))), static_cast<int>(onsets.size() / 2));
  if (longestPulse <= shortestPulse) return std::nullopt;

  // The pulse: the strongest period of the onsets over the whole song, sought near kPreferredBpm.
  const std::vector<double> acf = autocorrelation(onsets, shortestPulse, longestPulse);
  const double preferred = periodOf(kPreferredBpm);
  auto weighted = [&](int lag) {
    double octaves = std::log2(lag / preferred);
    return acf[static_cast<size_t>(lag - shortestPulse)] * std::exp(-0.5 * octaves * octaves);
  };
  int pulse = shortestPulse;
  for (int lag = shortestPulse; lag <= longestPulse; ++lag)
    if (weighted(lag) > weighted(pulse)) pulse = lag;
  // The periods found again more precisely at each level, then the beats of each.
  const std::vector<double> salience = beatSalience(onsets);
  std::vector<MeterCandidate> candidates;
  for (double level : kLevels) {
    double period = pulse * level;
    if (period < periodOf(kFastestBeat) || period > periodOf(kSlowestBeat)) continue;
    int shortest = static_cast<int>(std::floor(period / kDrift)), longest = static_cast<int>(std::ceil(period * kDrift));
    if (longest * 2 > static_cast<int>(onsets.size())) continue;
    std::vector<double> beats = steadyGrid(steadyPhase(latticeBeats(salience, shortest, longest)));
    if (beats.size() < 4) continue;
    for (double shift : kShifts) {
      std::vector<double> moved;
      for (size_t i = 0; i + 1 < beats.size(); ++i) moved.push_back(beats[i] + shift * (beats[i + 1] - beats[i]));
      if (shift == 0) moved.push_back(beats.back());
      MeterCandidate c{moved, level, shift, gridFeatures(drums, moved, 1 / frameSeconds())};
      c.features.changeGathering = changeGathering(harmonicChange(s.downbeats, moved));
      candidates.push_back(std::move(c));
    }
  }
  if (candidates.empty()) return std::nullopt;
  const size_t chosen = chooseMeter(candidates);
  const std::vector<double>& found = candidates[chosen].beats;

  Rhythm r;
  r.bpm = tempoOf(found);
  std::vector<double> beats;  // in the complex-domain onset function's frames, as the bar cues count
  for (double b : found) {
    r.beats.push_back(std::llround(PercussiveOnsets::samplePosition(b)));
    beats.push_back(cueFrame(b) - kSkip);
  }
  const float* bands = s.bands.data() + kSkip * kBands;  // in step with df
  std::vector<double> lowRise = lowRiseOf(s.low, df.size());
  if (beats.size() >= 2) {
    int phase = barPhase(harmonicChange(s.downbeats, found), lowRise, beatSounds(bands, df.size(), beats), beats);
    for (size_t i = static_cast<size_t>(phase); i < r.beats.size(); i += 4)
      r.bars.push_back(r.beats[i]);
  }
  return r;
}

}  // namespace musicunderstanding

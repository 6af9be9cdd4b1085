#include "BeatLattice.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

namespace musicunderstanding {

namespace {

constexpr double kTempoChange = 1500;  // cost of a change of period, per unit of relative change
// Lattice points per onset frame: enough that the shortest period spans kPeriodPoints of them, so
// that a steady tempo need not jitter between whole points (at 190 BPM with four points to the
// frame the nearest period can be 0.45% off, half a beat in little more than a minute), and no
// more than the slow tempos need.
constexpr int kPeriodPoints = 200;
constexpr int kFinest = 8, kCoarsest = 4;
constexpr int kLargestStep = 3;       // lattice points a period may change by from one beat to the next
constexpr double kBeatOdds = 16;      // a frame is this much likelier a beat when it carries an onset
constexpr double kFloor = 1e-3;
constexpr int8_t kStart = std::numeric_limits<int8_t>::min();

}  // namespace

std::vector<double> beatSalience(const std::vector<double>& onsets) {
  std::vector<double> spread(onsets.size());
  // A hit a frame early or late is still on the beat.
  for (size_t t = 0; t < onsets.size(); ++t) {
    double best = onsets[t];
    if (t > 0) best = std::max(best, onsets[t - 1]);
    if (t + 1 < onsets.size()) best = std::max(best, onsets[t + 1]);
    spread[t] = best;
  }
  std::vector<double> sorted(spread);
  const size_t at = sorted.size() * 95 / 100;
  double strong = 0;
  if (!sorted.empty()) {
    std::nth_element(sorted.begin(), sorted.begin() + static_cast<std::ptrdiff_t>(at), sorted.end());
    strong = sorted[at];
  }
  std::vector<double> salience(spread.size());
  for (size_t t = 0; t < spread.size(); ++t) {
    double a = strong > 0 ? std::min(1.0, spread[t] / strong) : 0;
    a = kFloor + (1 - 2 * kFloor) * a;
    salience[t] = std::log(a) - std::log((1 - a) / (kBeatOdds - 1));
  }
  return salience;
}

std::vector<double> latticeBeats(const std::vector<double>& coarse, int shortestFrames, int longestFrames) {
  const int kFine = std::clamp((kPeriodPoints + std::max(shortestFrames, 1) - 1) / std::max(shortestFrames, 1), kCoarsest, kFinest);
  std::vector<double> salience(coarse.size() * static_cast<size_t>(kFine));
  for (size_t t = 0; t < salience.size(); ++t) {
    // Linear between the frames.
    size_t i = t / static_cast<size_t>(kFine);
    double w = static_cast<double>(t % static_cast<size_t>(kFine)) / kFine;
    salience[t] = i + 1 < coarse.size() ? (1 - w) * coarse[i] + w * coarse[i + 1] : coarse[i];
  }
  const long frames = static_cast<long>(salience.size());
  int shortest = std::max(shortestFrames, 2) * kFine, longest = longestFrames * kFine;
  if (longest < shortest || frames < longest) return {};
  const int periods = longest - shortest + 1;
  // score[t][j]: the best path whose latest beat is at t, reached from a beat `shortest + j` points
  // before; step[t][j]: the change of period from that beat's own (kStart: the first beat). Only the
  // last `longest` points' scores are ever looked back at, so they are kept in a ring; the steps
  // are kept for the whole song, a byte each, to trace the path back.
  const long rows = longest + 1;
  std::vector<float> score(static_cast<size_t>(rows * periods), -std::numeric_limits<float>::infinity());
  std::vector<int8_t> step(static_cast<size_t>(frames * periods), kStart);
  auto at = [&](long t, int j) { return static_cast<size_t>(t * periods + j); };
  auto ring = [&](long t, int j) { return static_cast<size_t>((t % rows) * periods + j); };
  std::vector<double> changeCost(static_cast<size_t>(periods * (2 * kLargestStep + 1)));
  for (int j = 0; j < periods; ++j)
    for (int d = -kLargestStep; d <= kLargestStep; ++d) {
      double from = shortest + j + d, to = shortest + j;
      changeCost[static_cast<size_t>(j * (2 * kLargestStep + 1) + d + kLargestStep)] = kTempoChange * std::fabs(to / from - 1);
    }
  for (long t = 0; t < frames; ++t) {
    for (int j = 0; j < periods; ++j) {
      const long period = shortest + j;
      double best = -std::numeric_limits<double>::infinity();
      int8_t how = kStart;
      // The first beat falls within the first period.
      if (t < period) best = 0;
      const long before = t - period;
      if (before >= 0)
        for (int d = -kLargestStep; d <= kLargestStep; ++d) {
          int k = j + d;
          if (k < 0 || k >= periods) continue;
          double s = score[ring(before, k)] - changeCost[static_cast<size_t>(j * (2 * kLargestStep + 1) + d + kLargestStep)];
          if (s > best) {
            best = s;
            how = static_cast<int8_t>(d);
          }
        }
      score[ring(t, j)] = static_cast<float>(best + salience[static_cast<size_t>(t)]);
      step[at(t, j)] = how;
    }
  }
  // The last beat falls within the last period.
  long bestT = -1;
  int bestJ = 0;
  double bestScore = -std::numeric_limits<double>::infinity();
  for (long t = std::max(0L, frames - longest); t < frames; ++t)
    for (int j = 0; j < periods; ++j)
      if (t + shortest + j >= frames && score[ring(t, j)] > bestScore) {
        bestScore = score[ring(t, j)];
        bestT = t;
        bestJ = j;
      }
  std::vector<double> beats;
  for (long t = bestT; t >= 0;) {
    beats.push_back(static_cast<double>(t) / kFine);
    int8_t how = step[at(t, bestJ)];
    if (how == kStart) break;
    t -= shortest + bestJ;
    bestJ += how;
  }
  std::reverse(beats.begin(), beats.end());
  return beats;
}

namespace {

constexpr long kFitBeats = 32;        // beats each side of a slide that show the phase before and after it
constexpr long kSlideBeats = 40;      // the longest slide undone, in beats
constexpr double kSameTempo = 0.005;  // a slide ends at the tempo it started from, to this share
constexpr size_t kSideBeats = 8;     // beats either side of a slide that give the tempo across it
constexpr double kHalfBeat[] = {0.3, 0.7};  // how far apart (in beats) the two sides' lines count as half a beat

struct Line {
  double at = 0, period = 0;  // position of beat index 0, and frames per beat
  double operator()(double index) const { return at + period * index; }
};

// Least-squares line through the beats [from, to) by their index.
Line fit(const std::vector<double>& beats, long from, long to) {
  double n = static_cast<double>(to - from), sx = 0, sy = 0, sxx = 0, sxy = 0;
  for (long i = from; i < to; ++i) {
    double x = static_cast<double>(i), y = beats[static_cast<size_t>(i)];
    sx += x;
    sy += y;
    sxx += x * x;
    sxy += x * y;
  }
  Line l;
  l.period = (n * sxy - sx * sy) / (n * sxx - sx * sx);
  l.at = (sy - l.period * sx) / n;
  return l;
}

}  // namespace

std::vector<double> steadyPhase(const std::vector<double>& beats) {
  const long n = static_cast<long>(beats.size());
  // A slide shows as the lines through the beats either side of a gap meeting half a beat apart
  // in its middle, at the same tempo. Each side's line misses a slow drift of tempo by the same
  // amount there, so a drift does not look like a slide; a change of tempo does not end where it
  // started.
  std::vector<long> slides;  // first beat of each slide's gap
  for (long i = kFitBeats; i + kSlideBeats + kFitBeats <= n;) {
    long run = 0;
    for (long j = i; j + kSlideBeats + kFitBeats <= n; ++j, ++run) {
      Line before = fit(beats, j - kFitBeats, j), after = fit(beats, j + kSlideBeats, j + kSlideBeats + kFitBeats);
      double period = (before.period + after.period) / 2, middle = static_cast<double>(j) + static_cast<double>(kSlideBeats) / 2.0;
      double apart = std::fabs(after(middle) - before(middle)) / period;
      if (std::fabs(before.period - after.period) > kSameTempo * period || apart < kHalfBeat[0] || apart > kHalfBeat[1]) break;
    }
    if (run == 0) {
      ++i;
      continue;
    }
    slides.push_back(i + run / 2);  // the middle of the run, where the whole slide is in the gap
    i += run + kSlideBeats;
  }
  if (slides.empty()) return beats;
  // Segments between the gaps alternate in phase; the phase with more beats is kept.
  auto segmentStart = [&](size_t k) { return k == 0 ? 0 : slides[k - 1] + kSlideBeats; };
  auto segmentEnd = [&](size_t k) { return k < slides.size() ? slides[k] : n; };
  long counts[2] = {0, 0};
  for (size_t k = 0; k <= slides.size(); ++k) counts[k % 2] += segmentEnd(k) - segmentStart(k);
  const size_t moved = counts[0] >= counts[1] ? 1 : 0;
  std::vector<double> out;
  for (size_t k = 0; k <= slides.size(); ++k) {
    const long from = segmentStart(k), to = segmentEnd(k);
    std::vector<double> segment;
    for (long i = from; i < to; ++i) {
      double x = beats[static_cast<size_t>(i)];
      if (k % 2 == moved) {
        if (i + 1 == n) break;  // half a beat after the last would be past the song's end
        x += (beats[static_cast<size_t>(i + 1)] - x) / 2;
      }
      segment.push_back(x);
    }
    // Across a gap, evenly spaced beats from the last kept one to the next, as many as the tempo
    // either side of it gives (the slide's own beats are half a beat too many or too few).
    if (!out.empty() && !segment.empty()) {
      const double last = out.back(), next = segment.front();
      const size_t gapFrom = static_cast<size_t>(from - kSlideBeats), gapTo = static_cast<size_t>(from);
      const double period = (beats[gapFrom - 1] - beats[gapFrom - 1 - kSideBeats] + beats[gapTo + kSideBeats] - beats[gapTo]) /
                            (2 * kSideBeats);
      const long steps = std::max(1L, std::lround((next - last) / period));
      for (long step = 1; step < steps; ++step)
        out.push_back(last + (next - last) * static_cast<double>(step) / static_cast<double>(steps));
    }
    out.insert(out.end(), segment.begin(), segment.end());
  }
  return out;
}

namespace {

constexpr double kSteadyDrift = 0.004;  // the line's tempo is sought this far either side of the beats' own
constexpr double kOnLine = 0.075;       // a beat this close to the line (in beats), or to half a beat off it, keeps to it
constexpr double kSteadyShare = 0.75;   // the share of beats that must keep to the line

}  // namespace

std::vector<double> steadyGrid(const std::vector<double>& beats) {
  const size_t n = beats.size();
  if (n < 2 * kFitBeats) return beats;
  std::vector<double> periods;
  for (size_t i = 0; i + kFitBeats < n; i += kFitBeats / 4)
    periods.push_back((beats[i + kFitBeats] - beats[i]) / kFitBeats);
  std::nth_element(periods.begin(), periods.begin() + static_cast<std::ptrdiff_t>(periods.size() / 2), periods.end());
  const double typical = periods[periods.size() / 2];
  // Each beat's place within the period, doubled so that a stretch half a beat off (the tracker
  // following off-beat accents for a while) gathers with the rest: the period at which the places
  // gather best, in steps that move the song's last beat by a sixteenth of a frame.
  const double span = beats.back() - beats.front();
  const double stepSize = typical / span / 16;
  auto gathering = [&](double period, double* angle) {
    double c = 0, s = 0;
    for (double b : beats) {
      const double a = 4 * M_PI * (b - beats.front()) / period;
      c += std::cos(a);
      s += std::sin(a);
    }
    if (angle) *angle = std::atan2(s, c);
    return std::hypot(c, s);
  };
  double period = typical, best = -1;
  const long steps = std::lround(kSteadyDrift * typical / stepSize);
  for (long k = -steps; k <= steps; ++k) {
    const double p = typical + static_cast<double>(k) * stepSize;
    const double g = gathering(p, nullptr);
    if (g > best) {
      best = g;
      period = p;
    }
  }
  double angle = 0;
  gathering(period, &angle);
  // The line through the gathered places, and which of its two phases holds more beats.
  double origin = beats.front() + angle / (4 * M_PI) * period;
  size_t onLine = 0, onHalf = 0;
  for (double b : beats) {
    double place = (b - origin) / period;
    place -= std::floor(place);  // 0..1 beats after a beat of the line
    if (std::fabs(place) < kOnLine || std::fabs(place - 1) < kOnLine) ++onLine;
    else if (std::fabs(place - 0.5) < kOnLine) ++onHalf;
  }
  if (static_cast<double>(onLine + onHalf) < kSteadyShare * static_cast<double>(n)) return beats;
  if (onHalf > onLine) origin += period / 2;
  // The tracked beats that keep to the line stay as they are (they follow the players' own
  // timing); the line fills in where the tracker strayed.
  std::vector<double> steady;
  size_t next = 0;
  // Within the tracked beats' own span, which ends inside the audio.
  const double from = beats.front() - kOnLine * period, to = beats.back() + kOnLine * period;
  for (double k = std::ceil((from - origin) / period); origin + k * period <= to; ++k) {
    const double at = origin + k * period;
    if (at < 0) continue;
    while (next + 1 < n && beats[next + 1] <= at) ++next;
    double nearest = beats[next];
    if (next + 1 < n && beats[next + 1] - at < at - nearest) nearest = beats[next + 1];
    steady.push_back(std::fabs(nearest - at) < kOnLine * period ? nearest : at);
  }
  return steady;
}

}  // namespace musicunderstanding

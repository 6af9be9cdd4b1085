#include "Activity.h"

#include <algorithm>

namespace musicunderstanding {

namespace {

constexpr float kSilence = -40;      // dB under the song's loud parts: a block this quiet is nobody's
constexpr float kPlaying = 0.5f;     // probability from which a block counts as playing
constexpr double kBeatlessBar = 2;   // seconds: the shortest span and longest bridged gap without beats

int64_t median(std::vector<int64_t> v) {
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// A bar's length in samples: the bars' own spacing, four beats where only beats are known.
int64_t barLength(const std::vector<int64_t>& beats, const std::vector<int64_t>& bars) {
  auto spacing = [](const std::vector<int64_t>& times) {
    std::vector<int64_t> d;
    for (size_t i = 1; i < times.size(); ++i) d.push_back(times[i] - times[i - 1]);
    return median(d);
  };
  if (bars.size() >= 2) return spacing(bars);
  if (beats.size() >= 2) return 4 * spacing(beats);
  return static_cast<int64_t>(kBeatlessBar * kEngineRate);
}

int64_t nearestBeat(const std::vector<int64_t>& beats, int64_t t) {
  auto after = std::lower_bound(beats.begin(), beats.end(), t);
  if (after == beats.begin()) return *after;
  if (after == beats.end()) return beats.back();
  return *after - t < t - *(after - 1) ? *after : *(after - 1);
}

// Joins spans that overlap or lie less than `gap` apart; the input is sorted by start.
std::vector<Span> bridged(const std::vector<Span>& spans, int64_t gap) {
  std::vector<Span> out;
  for (const Span& s : spans) {
    if (!out.empty() && s.start - out.back().end < gap) out.back().end = std::max(out.back().end, s.end);
    else out.push_back(s);
  }
  return out;
}

// Where a fade-out at the end of the song has fallen 6 dB from the level it fades from: the
// blocks from there on are nobody's. A fade is a fall of at least 20 dB over at least 3 s to the
// end that never rises again and falls from step to step; without one, the block count.
size_t fadeFrom(const std::vector<float>& level) {
  constexpr size_t kSmoothing = 4;  // blocks either side: two seconds in all
  const size_t n = level.size();
  std::vector<float> smooth(n);
  for (size_t i = 0; i < n; ++i) {
    const size_t from = i >= kSmoothing ? i - kSmoothing : 0, to = std::min(n, i + kSmoothing + 1);
    double sum = 0;
    for (size_t k = from; k < to; ++k) sum += std::max(level[k], kSilence - 20);
    smooth[i] = static_cast<float>(sum / static_cast<double>(to - from));
  }
  if (n == 0) return 0;
  size_t peak = n - 1;
  while (peak > 0 && smooth[peak - 1] >= smooth[peak] - 0.5f) --peak;
  const double seconds = static_cast<double>((n - 1 - peak) * static_cast<size_t>(ActivityBlocks::length())) / kEngineRate;
  // A quiet last part before silence is no fade: the level must fall from step to step, mostly.
  size_t falling = 0;
  for (size_t i = peak + 1; i < n; ++i) falling += smooth[i] < smooth[i - 1] - 0.05f;
  const bool steady = static_cast<double>(falling) >= 0.6 * static_cast<double>(n - 1 - peak);
  if (smooth[peak] - smooth[n - 1] < 20 || seconds < 3 || !steady) return n;
  size_t at = peak;
  while (at < n && smooth[at] > smooth[peak] - 6) ++at;
  return at;
}

}  // namespace

ActivityAnalyser::ActivityAnalyser() = default;
ActivityAnalyser::~ActivityAnalyser() = default;

void ActivityAnalyser::push(const float* samples, size_t count) { features_.push(samples, count); }

std::optional<ActivityMarks> ActivityAnalyser::finish() {
  const ActivityBlocks blocks = features_.finish();
  if (blocks.count == 0) return std::nullopt;
  const ActivityNetwork& network = activityNetwork();
  ActivityMarks marks;
  for (auto& p : marks.playing) p.assign(blocks.count, false);
  const size_t fade = fadeFrom(blocks.level);
  for (size_t i = 0; i < fade; ++i) {
    if (blocks.level[i] < kSilence) continue;
    const auto p = network.probabilities(&blocks.features[i * kActivityFeatures]);
    for (size_t k = 0; k < kActivityInstruments; ++k) marks.playing[k][i] = p[k] >= kPlaying;
  }
  return marks;
}

std::vector<Span> activitySpans(const std::vector<bool>& playing, const std::vector<int64_t>& beats,
                                const std::vector<int64_t>& bars, int64_t total) {
  std::vector<Span> runs;
  for (size_t i = 0; i < playing.size(); ++i) {
    if (!playing[i]) continue;
    size_t j = i;
    while (j + 1 < playing.size() && playing[j + 1]) ++j;
    const int64_t start = std::max<int64_t>(0, ActivityBlocks::centre(i) - ActivityBlocks::length() / 2);
    const int64_t end = std::min(total, ActivityBlocks::centre(j) + ActivityBlocks::length() / 2);
    if (end > start) runs.push_back({start, end});
    i = j;
  }
  const int64_t bar = barLength(beats, bars);
  std::vector<Span> spans = bridged(runs, bar);
  if (!beats.empty()) {
    // On the beats: each end moves to the beat nearest it; what the move closes up is joined.
    for (Span& s : spans) {
      s.start = nearestBeat(beats, s.start);
      s.end = nearestBeat(beats, s.end);
    }
    spans.erase(std::remove_if(spans.begin(), spans.end(), [](const Span& s) { return s.end <= s.start; }), spans.end());
    spans = bridged(spans, 1);
  }
  // A bar less a little: bars drift with the tempo, and a span of one bar must stand.
  const int64_t shortest = bar - bar / 16;
  spans.erase(std::remove_if(spans.begin(), spans.end(), [&](const Span& s) { return s.end - s.start < shortest; }), spans.end());
  return spans;
}

}  // namespace musicunderstanding

// How marked blocks become the spans a person would mark: sorted and apart, from beat to beat,
// gaps shorter than a bar bridged, nothing shorter than a bar (two seconds where there are no beats).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "Activity.h"

using namespace musicunderstanding;

namespace {

constexpr int64_t kRate = kEngineRate;
constexpr int64_t kTotal = 40 * kRate;

// Beats every half second from 0.5 s to 30 s, a bar every four.
std::vector<int64_t> halfSecondBeats() {
  std::vector<int64_t> beats;
  for (int64_t t = kRate / 2; t <= 30 * kRate; t += kRate / 2) beats.push_back(t);
  return beats;
}
std::vector<int64_t> barsOf(const std::vector<int64_t>& beats) {
  std::vector<int64_t> bars;
  for (size_t i = 0; i < beats.size(); i += 4) bars.push_back(beats[i]);
  return bars;
}

// Blocks playing from `from` to `to` seconds (by their middles): a run reaches half a block (0.13 s)
// past its first and last middles, so marks that are meant to land on a beat lie near one.
void mark(std::vector<bool>& playing, double from, double to) {
  for (size_t i = 0; i < playing.size(); ++i) {
    const double t = static_cast<double>(ActivityBlocks::centre(i)) / kRate;
    if (t >= from && t < to) playing[i] = true;
  }
}

struct Case {
  const char* name;
  std::vector<std::pair<double, double>> marked;  // seconds
  bool beats;
  std::vector<std::pair<double, double>> expected;  // seconds
};

const Case kCases[] = {
    {"one run from beat to nearest beat", {{5.1, 12.5}}, true, {{5.0, 12.5}}},
    {"a gap shorter than a bar is bridged", {{5.1, 9.0}, {10.2, 16.0}}, true, {{5.0, 16.0}}},
    {"a gap of more than a bar is kept", {{5.1, 9.0}, {12.05, 16.0}}, true, {{5.0, 9.0}, {12.0, 16.0}}},
    {"a sliver shorter than a bar goes", {{5.1, 6.0}, {20.0, 25.0}}, true, {{20.0, 25.0}}},
    {"a run past the last beat ends on it", {{27.0, 36.0}}, true, {{27.0, 30.0}}},
    {"without beats: kept as marked when two seconds or more", {{5.0, 8.0}}, false, {{5.0, 8.0}}},
    {"without beats: shorter than two seconds goes", {{5.0, 6.5}, {10.0, 10.8}}, false, {}},
    {"without beats: a gap under two seconds is bridged", {{5.0, 8.0}, {9.5, 12.0}}, false, {{5.0, 12.0}}},
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class ActivitySpans : public testing::TestWithParam<Case> {};

}  // namespace

TEST_P(ActivitySpans, FollowTheRules) {
  const Case& c = GetParam();
  std::vector<bool> playing(static_cast<size_t>(kTotal / ActivityBlocks::length()), false);
  for (auto [from, to] : c.marked) mark(playing, from, to);
  const std::vector<int64_t> beats = c.beats ? halfSecondBeats() : std::vector<int64_t>{};
  const std::vector<Span> spans = activitySpans(playing, beats, barsOf(beats), kTotal);
  ASSERT_EQ(spans.size(), c.expected.size());
  for (size_t i = 0; i < spans.size(); ++i) {
    SCOPED_TRACE(i);
    // Without beats a span's ends are those of its blocks: within half a block of the marks.
    const double slack = c.beats ? 1e-9 : 0.5 * static_cast<double>(ActivityBlocks::length()) / kRate + 1e-9;
    EXPECT_NEAR(static_cast<double>(spans[i].start) / kRate, c.expected[i].first, slack);
    EXPECT_NEAR(static_cast<double>(spans[i].end) / kRate, c.expected[i].second, slack);
    if (c.beats) {
      EXPECT_TRUE(std::binary_search(beats.begin(), beats.end(), spans[i].start));
      EXPECT_TRUE(std::binary_search(beats.begin(), beats.end(), spans[i].end));
    }
    if (i > 0) {
      EXPECT_LT(spans[i - 1].end, spans[i].start);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Rules, ActivitySpans, testing::ValuesIn(kCases), [](const auto& info) {
  std::string name;
  for (const char* p = info.param.name; *p; ++p)
    if (std::isalnum(static_cast<unsigned char>(*p))) name += *p;
  return name;
});

// Nothing marked, or nothing but silence: no spans, and no blocks at all is no spans either.
TEST(ActivitySpansEmpty, NothingMarkedIsNoSpan) {
  const std::vector<int64_t> beats = halfSecondBeats();
  EXPECT_TRUE(activitySpans(std::vector<bool>(100, false), beats, barsOf(beats), kTotal).empty());
  EXPECT_TRUE(activitySpans({}, beats, barsOf(beats), kTotal).empty());
}

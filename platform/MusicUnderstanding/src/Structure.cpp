#include <algorithm>

#include <dsp/rateconversion/Decimator.h>

#include "Engine.h"
#include "Framer.h"
#include "SeededSegmenter.h"

namespace musicunderstanding {

namespace {

// The segmenter's features are made at a quarter of the engine rate; decimating the stream once
// here is cheaper than letting the segmenter decimate every overlapping window.
constexpr int kDecimation = 4;
constexpr int kSegmenterRate = kEngineRate / kDecimation;
constexpr size_t kDecimatorBlock = 4096;
constexpr int kSegmentTypes = 10;        // verse, chorus and their variants
constexpr size_t kMinFeatures = 25;       // ten seconds of features: less cannot train the model
constexpr double kMinSectionSeconds = 15;  // a section is a large part of the song

// Features every 0.4 s rather than the segmenter's default 0.2 s: half the frames for the model to
// train on, which is most of the analysis time. The histogram and the shortest segment are given
// in frames, so they are halved to keep their length in seconds (3 s and 4 s).
ClusterMeltSegmenterParams segmenterParams() {
  ClusterMeltSegmenterParams p;
  p.hopSize = 0.4;
  p.histogramLength = 8;
  p.neighbourhoodLimit = 10;
  return p;
}

// Sections: consecutive segments joined until each lasts long enough to be a large part of the
// song; a short remainder at the end joins the section before it.
std::vector<Span> sectionsOf(const std::vector<Span>& segments) {
  const auto minimum = static_cast<int64_t>(kMinSectionSeconds * kEngineRate);
  std::vector<Span> sections;
  for (const Span& segment : segments) {
    if (!sections.empty() && sections.back().end - sections.back().start < minimum) {
      sections.back().end = segment.end;
    } else {
      sections.push_back(segment);
    }
  }
  if (sections.size() > 1 && sections.back().end - sections.back().start < minimum) {
    sections[sections.size() - 2].end = sections.back().end;
    sections.pop_back();
  }
  return sections;
}

std::vector<Span> spansOf(const Segmentation& segmentation, int scale, int64_t totalSamples) {
  std::vector<Span> spans;
  for (const Segment& s : segmentation.segments) {
    int64_t start = std::clamp<int64_t>(int64_t{s.start} * scale, 0, totalSamples);
    int64_t end = std::clamp<int64_t>(int64_t{s.end} * scale, 0, totalSamples);
    if (end > start) spans.push_back(Span{start, end});
  }
  // The last feature frame stops short of the end: the last span runs to the end of the track.
  if (!spans.empty()) spans.back().end = totalSamples;
  return spans;
}

}  // namespace

struct StructureAnalyser::State {
  SeededSegmenter fine{segmenterParams()};
  Decimator decimator{kDecimatorBlock, kDecimation};
  std::vector<float> block;
  std::vector<float> decimated = std::vector<float>(kDecimatorBlock / kDecimation);
  Framer framer{0, 0};
  State() {
    fine.initialise(kSegmenterRate);
    framer = Framer(static_cast<size_t>(fine.getWindowsize()), static_cast<size_t>(fine.getHopsize()));
  }
};

StructureAnalyser::StructureAnalyser() : state_(std::make_unique<State>()) {}
StructureAnalyser::~StructureAnalyser() = default;

void StructureAnalyser::push(const float* samples, size_t count) {
  State& s = *state_;
  int window = s.fine.getWindowsize();
  for (size_t i = 0; i < count; ++i) {
    s.block.push_back(samples[i]);
    if (s.block.size() < kDecimatorBlock) continue;
    s.decimator.process(s.block.data(), s.decimated.data());
    s.block.clear();
    s.framer.push(s.decimated.data(), s.decimated.size(), [&](const double* frame) { s.fine.extractFeatures(frame, window); });
  }
}

std::optional<Structure> StructureAnalyser::finish(int64_t totalSamples) {
  State& s = *state_;
  if (s.fine.featureCount() < kMinFeatures) return std::nullopt;
  s.fine.segment(kSegmentTypes);
  Structure result;
  result.segments = spansOf(s.fine.getSegmentation(), kDecimation, totalSamples);
  result.sections = sectionsOf(result.segments);
  if (result.segments.empty()) return std::nullopt;
  return result;
}

std::vector<Span> phrasesFromBars(const std::vector<Span>& segments, const std::vector<int64_t>& bars) {
  constexpr size_t kBarsPerPhrase = 4;
  std::vector<Span> phrases;
  for (const Span& segment : segments) {
    std::vector<int64_t> inside;
    for (int64_t b : bars)
      if (b >= segment.start && b < segment.end) inside.push_back(b);
    for (size_t i = 0; i < inside.size(); i += kBarsPerPhrase) {
      int64_t end = i + kBarsPerPhrase < inside.size() ? inside[i + kBarsPerPhrase] : segment.end;
      phrases.push_back(Span{inside[i], end});
    }
  }
  return phrases;
}

}  // namespace musicunderstanding

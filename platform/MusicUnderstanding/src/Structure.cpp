#include <algorithm>
#include <cmath>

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
constexpr double kBoundaryReach = 2.5;     // seconds either side of a boundary in which its bar line is sought
constexpr double kChangeSeconds = 3;       // the sound before and after a bar line compared over this long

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

// Each spectrum's shape: its logarithms less their mean, scaled to unit length, so that the change
// between two stretches is one of timbre and harmony, not of loudness.
std::vector<std::vector<float>> unitSpectra(const std::vector<std::vector<double>>& spectra) {
  constexpr double kFloor = 1e-7;  // well below the quietest bin of a played note
  std::vector<std::vector<float>> out;
  out.reserve(spectra.size());
  for (const std::vector<double>& spectrum : spectra) {
    std::vector<double> v(spectrum.size());
    double mean = 0;
    for (size_t k = 0; k < v.size(); ++k) mean += v[k] = std::log(kFloor + std::max(0.0, spectrum[k]));
    mean /= static_cast<double>(std::max<size_t>(1, v.size()));
    double norm = 0;
    for (double& x : v) {
      x -= mean;
      norm += x * x;
    }
    std::vector<float> shape(v.size());
    for (size_t k = 0; k < v.size(); ++k) shape[k] = norm > 0 ? static_cast<float>(v[k] / std::sqrt(norm)) : 0.0f;
    out.push_back(std::move(shape));
  }
  return out;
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
  Structure result;
  result.spectra = unitSpectra(s.fine.spectra());
  result.frameHop = int64_t{s.fine.getHopsize()} * kDecimation;
  result.frameCentre = int64_t{s.fine.getWindowsize()} * kDecimation / 2;
  s.fine.segment(kSegmentTypes);
  result.segments = spansOf(s.fine.getSegmentation(), kDecimation, totalSamples);
  result.sections = sectionsOf(result.segments);
  if (result.segments.empty()) return std::nullopt;
  return result;
}

namespace {

// How much the sound changes at `at` (samples): one less the cosine between the mean spectra of the
// stretches before and after it.
double changeAt(const Structure& s, int64_t at) {
  if (s.spectra.empty() || s.frameHop <= 0) return 0;
  const auto reach = static_cast<int64_t>(kChangeSeconds * kEngineRate);
  const size_t dims = s.spectra.front().size();
  std::vector<double> before(dims), after(dims);
  for (size_t f = 0; f < s.spectra.size(); ++f) {
    const int64_t centre = static_cast<int64_t>(f) * s.frameHop + s.frameCentre;
    std::vector<double>* side = centre < at && centre >= at - reach ? &before : centre >= at && centre < at + reach ? &after : nullptr;
    if (!side) continue;
    for (size_t k = 0; k < dims; ++k) (*side)[k] += s.spectra[f][k];
  }
  double dot = 0, nb = 0, na = 0;
  for (size_t k = 0; k < dims; ++k) {
    dot += before[k] * after[k];
    nb += before[k] * before[k];
    na += after[k] * after[k];
  }
  return nb > 0 && na > 0 ? 1 - dot / std::sqrt(nb * na) : 0;
}

// The bar line for a boundary the segmenter put at `at`: the bar within reach where the sound
// changes most (the nearer one of two that change alike), or the nearest bar when none is within reach.
int64_t barFor(const Structure& s, const std::vector<int64_t>& bars, int64_t at) {
  const auto reach = static_cast<int64_t>(kBoundaryReach * kEngineRate);
  auto nearest = std::lower_bound(bars.begin(), bars.end(), at);
  if (nearest == bars.end() || (nearest != bars.begin() && at - *(nearest - 1) < *nearest - at)) --nearest;
  int64_t best = *nearest;
  double bestChange = -1;
  for (auto b = std::lower_bound(bars.begin(), bars.end(), at - reach); b != bars.end() && *b <= at + reach; ++b) {
    const double change = changeAt(s, *b);
    constexpr double kAlike = 1e-9;
    if (change > bestChange + kAlike || (change > bestChange - kAlike && std::llabs(*b - at) < std::llabs(best - at))) {
      best = *b;
      bestChange = change;
    }
  }
  return best;
}

}  // namespace

void placeOnBars(Structure& structure, const std::vector<int64_t>& bars) {
  std::vector<Span>& segments = structure.segments;
  if (bars.empty() || segments.size() < 2) return;
  const int64_t first = segments.front().start, last = segments.back().end;
  std::vector<int64_t> edges{first};
  for (size_t k = 1; k < segments.size(); ++k) {
    const int64_t bar = barFor(structure, bars, segments[k].start);
    if (bar > edges.back() && bar < last) edges.push_back(bar);
  }
  edges.push_back(last);
  segments.clear();
  for (size_t k = 0; k + 1 < edges.size(); ++k) segments.push_back(Span{edges[k], edges[k + 1]});
  structure.sections = sectionsOf(segments);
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

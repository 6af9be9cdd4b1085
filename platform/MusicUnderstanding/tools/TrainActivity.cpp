// Trains the instrument activity classifier (src/ActivityModel.h) and writes its table.
//
//   train_activity [--hold-out PART-OF-PATH]... [--epochs N] [--decay X] [--noise X] [--absent-drum X]
//                  SONGS.json OUT.inc
//
// --hold-out leaves the songs whose path holds the text out of the training and reports how the
// network does on them; the other options change the training from its defaults.
// SONGS.json: [{"file": PATH, "vocal": [[start, end], ...], "drum": [...], "bass": [...]}, ...],
// the spans in seconds in which each instrument plays (tools/retrain-activity makes it). Each
// block of each song is one example, labelled by whether its middle lies in a span; blocks the
// classifier never sees (silence) are left out. Each network of the ensemble is trained by Adam
// on mini-batches from a fixed seed of its own, so the same songs give the same table.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "AVFoundation/AVFoundation.h"
#include "ActivityFeatures.h"
#include "ActivityModel.h"
#include "Engine.h"

using namespace musicunderstanding;

namespace {

constexpr size_t F = kActivityFeatures;
constexpr size_t H = ActivityNetwork::kHidden;
constexpr size_t K = kActivityInstruments;
constexpr float kSilence = -40;
int kEpochs = 60;
constexpr size_t kBatch = 128;
constexpr float kRate = 0.003f;
float kDecay = 1e-3f;
float kNoise = 0.3f;  // standard deviation of the noise added to the scaled features while learning
// Weight of a block without the instrument against one with it: guitars without drums are rare in
// the dev sets and common in songs, and a drum lane over them is the worst mistake a lane makes.
float kAbsentWeight[kActivityInstruments] = {1, 2, 1};

struct Example {
  std::array<float, F> x;
  std::array<float, K> y;
};

bool inside(const nlohmann::json& spans, double t) {
  for (const auto& s : spans)
    if (t >= s[0].get<double>() && t < s[1].get<double>()) return true;
  return false;
}

std::vector<Example> examplesOf(const nlohmann::json& song) {
  auto asset = std::make_shared<const AVURLAsset>(NSURL::fileURLWithPath(song["file"].get<std::string>()), nullptr);
  AVAssetReader reader(*asset, kEngineRate);
  ActivityFeatures features;
  std::vector<float> samples;
  while (reader.copyNextSampleBuffer(samples)) features.push(samples.data(), samples.size());
  const ActivityBlocks blocks = features.finish();
  static const char* kNames[K] = {"vocal", "drum", "bass"};
  std::vector<Example> out;
  for (size_t i = 0; i < blocks.count; ++i) {
    if (blocks.level[i] < kSilence) continue;
    Example e;
    std::copy_n(&blocks.features[i * F], F, e.x.begin());
    const double t = static_cast<double>(ActivityBlocks::centre(i)) / kEngineRate;
    for (size_t k = 0; k < K; ++k) e.y[k] = inside(song[kNames[k]], t) ? 1.0f : 0.0f;
    out.push_back(e);
  }
  return out;
}

// Adam over a flat parameter vector.
struct Adam {
  std::vector<float> m, v;
  int step = 0;
  explicit Adam(size_t n) : m(n), v(n) {}
  void apply(std::vector<float>& w, const std::vector<float>& g) {
    ++step;
    const float b1 = 0.9f, b2 = 0.999f;
    const float c1 = 1 - std::pow(b1, static_cast<float>(step)), c2 = 1 - std::pow(b2, static_cast<float>(step));
    for (size_t i = 0; i < w.size(); ++i) {
      m[i] = b1 * m[i] + (1 - b1) * g[i];
      v[i] = b2 * v[i] + (1 - b2) * g[i] * g[i];
      w[i] -= kRate * (m[i] / c1) / (std::sqrt(v[i] / c2) + 1e-8f);
    }
  }
};

// Parameters, flat: hidden weights (H x (F + 1)), then output weights (K x (H + 1)).
size_t hiddenAt(size_t j, size_t k) { return j * (F + 1) + k; }
size_t outputAt(size_t i, size_t j) { return H * (F + 1) + i * (H + 1) + j; }

// One member of the ensemble, from its own seed; `data` holds scaled features.
ActivityNetwork::Member trainMember(const std::vector<Example>& data, unsigned seed) {
  std::mt19937 random(seed);
  std::vector<float> w(H * (F + 1) + K * (H + 1));
  std::normal_distribution<float> initial(0, 1);
  for (size_t j = 0; j < H; ++j)
    for (size_t k = 0; k < F; ++k) w[hiddenAt(j, k)] = initial(random) / std::sqrt(static_cast<float>(F));
  for (size_t i = 0; i < K; ++i)
    for (size_t j = 0; j < H; ++j) w[outputAt(i, j)] = initial(random) / std::sqrt(static_cast<float>(H));
  Adam adam(w.size());
  std::vector<size_t> order(data.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<float> g(w.size());
  std::array<float, H> h{}, dh{};
  for (int epoch = 0; epoch < kEpochs; ++epoch) {
    std::shuffle(order.begin(), order.end(), random);
    double loss = 0;
    for (size_t from = 0; from < order.size(); from += kBatch) {
      std::fill(g.begin(), g.end(), 0.0f);
      const size_t to = std::min(order.size(), from + kBatch);
      for (size_t b = from; b < to; ++b) {
        Example e = data[order[b]];
        if (kNoise > 0)
          for (float& x : e.x) x += kNoise * initial(random);
        for (size_t j = 0; j < H; ++j) {
          float s = w[hiddenAt(j, F)];
          for (size_t k = 0; k < F; ++k) s += w[hiddenAt(j, k)] * e.x[k];
          h[j] = std::tanh(s);
        }
        dh.fill(0);
        for (size_t i = 0; i < K; ++i) {
          float s = w[outputAt(i, H)];
          for (size_t j = 0; j < H; ++j) s += w[outputAt(i, j)] * h[j];
          const float p = 1 / (1 + std::exp(-s));
          const float weight = e.y[i] > 0 ? 1.0f : kAbsentWeight[i];
          loss -= weight * (e.y[i] > 0 ? std::log(std::max(p, 1e-7f)) : std::log(std::max(1 - p, 1e-7f)));
          const float d = weight * (p - e.y[i]);
          for (size_t j = 0; j < H; ++j) {
            g[outputAt(i, j)] += d * h[j];
            dh[j] += d * w[outputAt(i, j)];
          }
          g[outputAt(i, H)] += d;
        }
        for (size_t j = 0; j < H; ++j) {
          const float d = dh[j] * (1 - h[j] * h[j]);
          for (size_t k = 0; k < F; ++k) g[hiddenAt(j, k)] += d * e.x[k];
          g[hiddenAt(j, F)] += d;
        }
      }
      const float n = static_cast<float>(to - from);
      for (size_t i = 0; i < w.size(); ++i) g[i] = g[i] / n + kDecay * w[i];
      adam.apply(w, g);
    }
    if (epoch % 25 == 0 || epoch + 1 == kEpochs)
      std::fprintf(stderr, "epoch %d: loss %.4f\n", epoch, loss / static_cast<double>(data.size() * K));
  }

  ActivityNetwork::Member member;
  for (size_t j = 0; j < H; ++j)
    for (size_t k = 0; k <= F; ++k) member.hidden[j][k] = w[hiddenAt(j, k)];
  for (size_t i = 0; i < K; ++i)
    for (size_t j = 0; j <= H; ++j) member.output[i][j] = w[outputAt(i, j)];
  return member;

}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> heldOut;
  std::vector<std::string> paths;
  for (int i = 1; i < argc; ++i) {
    if (std::string(argv[i]) == "--hold-out" && i + 1 < argc) heldOut.push_back(argv[++i]);
    else if (std::string(argv[i]) == "--epochs" && i + 1 < argc) kEpochs = std::atoi(argv[++i]);
    else if (std::string(argv[i]) == "--decay" && i + 1 < argc) kDecay = std::strtof(argv[++i], nullptr);
    else if (std::string(argv[i]) == "--noise" && i + 1 < argc) kNoise = std::strtof(argv[++i], nullptr);
    else if (std::string(argv[i]) == "--absent-drum" && i + 1 < argc) kAbsentWeight[1] = std::strtof(argv[++i], nullptr);
    else paths.push_back(argv[i]);
  }
  if (paths.size() != 2) {
    std::fprintf(stderr, "usage: train_activity [--hold-out PART-OF-PATH]... [--epochs N] [--decay X] [--noise X] [--absent-drum X] SONGS.json OUT.inc\n");
    return 2;
  }
  std::ifstream in(paths[0]);
  const nlohmann::json songs = nlohmann::json::parse(in);
  std::vector<Example> data;
  std::vector<std::pair<std::string, std::vector<Example>>> kept;
  for (const auto& song : songs) {
    const std::string file = song["file"].get<std::string>();
    std::vector<Example> found = examplesOf(song);
    std::fprintf(stderr, "%s: %zu blocks\n", file.c_str(), found.size());
    if (std::any_of(heldOut.begin(), heldOut.end(), [&](const std::string& h) { return file.find(h) != std::string::npos; }))
      kept.emplace_back(file, std::move(found));
    else
      data.insert(data.end(), found.begin(), found.end());
  }
  if (data.empty()) {
    std::fprintf(stderr, "train_activity: no blocks to learn from\n");
    return 1;
  }

  ActivityNetwork net;
  for (size_t k = 0; k < F; ++k) {
    double sum = 0, squares = 0;
    for (const Example& e : data) {
      sum += e.x[k];
      squares += static_cast<double>(e.x[k]) * e.x[k];
    }
    const double mean = sum / static_cast<double>(data.size());
    const double sd = std::sqrt(std::max(1e-12, squares / static_cast<double>(data.size()) - mean * mean));
    net.mean[k] = static_cast<float>(mean);
    net.scale[k] = static_cast<float>(1 / sd);
  }
  for (Example& e : data)
    for (size_t k = 0; k < F; ++k) e.x[k] = (e.x[k] - net.mean[k]) * net.scale[k];

  for (size_t m = 0; m < ActivityNetwork::kMembers; ++m) net.members[m] = trainMember(data, 29 + static_cast<unsigned>(m));

  // How well it fits what it learned from, block by block.
  std::array<size_t, K> right{};
  for (const Example& e : data) {
    std::array<float, F> raw;
    for (size_t k = 0; k < F; ++k) raw[k] = e.x[k] / net.scale[k] + net.mean[k];
    const auto p = net.probabilities(raw.data());
    for (size_t i = 0; i < K; ++i) right[i] += (p[i] >= 0.5f) == (e.y[i] > 0);
  }
  std::fprintf(stderr, "blocks right: vocal %.3f, drum %.3f, bass %.3f of %zu\n", right[0] / double(data.size()),
               right[1] / double(data.size()), right[2] / double(data.size()), data.size());

  // Songs held out: how often each instrument's blocks are marked right, and how often marked
  // where the instrument is absent.
  for (const auto& [file, examples] : kept) {
    std::array<size_t, K> hits{}, absent{}, marked{};
    for (const Example& e : examples) {
      const auto p = net.probabilities(e.x.data());
      for (size_t i = 0; i < K; ++i) {
        hits[i] += (p[i] >= 0.5f) == (e.y[i] > 0);
        if (e.y[i] == 0) {
          ++absent[i];
          marked[i] += p[i] >= 0.5f;
        }
      }
    }
    std::fprintf(stderr, "held out %s:", file.c_str());
    static const char* kNames[K] = {"vocal", "drum", "bass"};
    for (size_t i = 0; i < K; ++i)
      std::fprintf(stderr, " %s right %.3f false %.3f;", kNames[i], hits[i] / double(examples.size()),
                   absent[i] ? marked[i] / double(absent[i]) : 0.0);
    std::fprintf(stderr, "\n");
  }

  FILE* out = std::fopen(paths[1].c_str(), "w");
  if (!out) {
    std::fprintf(stderr, "train_activity: cannot write %s\n", paths[1].c_str());
    return 1;
  }
  std::fprintf(out, "// Made by tools/retrain-activity (train_activity over %zu blocks); do not edit.\n", data.size());
  auto list = [&](const char* name, const float* values, size_t count) {
    std::fprintf(out, "n.%s = {", name);
    for (size_t k = 0; k < count; ++k) std::fprintf(out, "%s%.9g", k ? ", " : "", values[k]);
    std::fprintf(out, "};\n");
  };
  list("mean", net.mean.data(), F);
  list("scale", net.scale.data(), F);
  for (size_t m = 0; m < ActivityNetwork::kMembers; ++m) {
    const std::string member = "members[" + std::to_string(m) + "].";
    for (size_t j = 0; j < H; ++j) list((member + "hidden[" + std::to_string(j) + "]").c_str(), net.members[m].hidden[j].data(), F + 1);
    for (size_t i = 0; i < K; ++i) list((member + "output[" + std::to_string(i) + "]").c_str(), net.members[m].output[i].data(), H + 1);
  }
  std::fclose(out);
  return 0;
}

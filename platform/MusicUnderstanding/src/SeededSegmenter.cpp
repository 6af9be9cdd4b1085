#include "SeededSegmenter.h"

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <random>
#include <stdexcept>
#include <vector>

#include <dsp/segmentation/cluster_segmenter.h>

namespace musicunderstanding {

namespace {

// The steps below are those of the library's own segmenter (normalise, project onto the main
// components, train an HMM, decode it, cluster histograms of its states); only the random start is
// ours.
constexpr int kComponents = 20;         // principal components the features are reduced to
constexpr double kFeatureScale = 10;    // balances the covariances during training
constexpr int kTemperatures = 20;       // length of the clustering's cooling schedule
constexpr double kFirstInverseTemperature = 100;
constexpr double kCooling = 0.7;
constexpr std::mt19937::result_type kSeed = 20261216;

// The model's memory, in the pointer tables the library's C interface wants.
class Model {
 public:
  Model(int states, int dimensions)
      : p0_(static_cast<size_t>(states)),
        a_(rows(states, states)),
        mu_(rows(states, dimensions)),
        cov_(rows(dimensions, dimensions)),
        aRows_(pointers(a_)),
        muRows_(pointers(mu_)),
        covRows_(pointers(cov_)) {
    model_.N = states;
    model_.L = dimensions;
    model_.p0 = p0_.data();
    model_.a = aRows_.data();
    model_.mu = muRows_.data();
    model_.cov = covRows_.data();
  }
  model_t* get() { return &model_; }

 private:
  using Rows = std::vector<std::vector<double>>;
  static Rows rows(int n, int m) { return Rows(static_cast<size_t>(n), std::vector<double>(static_cast<size_t>(m))); }
  static std::vector<double*> pointers(Rows& r) {
    std::vector<double*> p;
    for (auto& row : r) p.push_back(row.data());
    return p;
  }
  std::vector<double> p0_;
  Rows a_, mu_, cov_;
  std::vector<double*> aRows_, muRows_, covRows_;
  model_t model_{};
};

// Means scattered around the global mean (uniformly, a quarter of a standard deviation each way),
// start and transition probabilities slightly uneven, all from the fixed seed.
void startModel(model_t& m, double** x, int frames, std::mt19937& random) {
  auto uniform = [&] { return static_cast<double>(random()) / static_cast<double>(std::mt19937::max()); };
  const auto L = static_cast<size_t>(m.L), N = static_cast<size_t>(m.N), T = static_cast<size_t>(frames);
  std::vector<double> mean(L, 0.0);
  for (size_t d = 0; d < L; ++d) {
    for (size_t t = 0; t < T; ++t) mean[d] += x[t][d];
    mean[d] /= static_cast<double>(T);
  }
  for (size_t d = 0; d < L; ++d) {
    double variance = 0;
    for (size_t t = 0; t < T; ++t) variance += (x[t][d] - mean[d]) * (x[t][d] - mean[d]);
    m.cov[d][d] = variance / static_cast<double>(T - 1);
  }
  for (size_t i = 0; i < N; ++i)
    for (size_t d = 0; d < L; ++d) m.mu[i][d] = mean[d] + (0.5 * uniform() - 0.25) * std::sqrt(m.cov[d][d]);
  double total = 0;
  for (size_t i = 0; i < N; ++i) {
    m.p0[i] = 1 + uniform();
    total += m.p0[i];
    double row = 0;
    for (size_t j = 0; j < N; ++j) row += (m.a[i][j] = 1 + uniform());
    for (size_t j = 0; j < N; ++j) m.a[i][j] /= row;
  }
  for (size_t i = 0; i < N; ++i) m.p0[i] /= total;
}

}  // namespace

void SeededSegmenter::segment(int types) {
  nclusters = types;
  segmentation.segments.clear();
  if (featureType != FEATURE_TYPE_CONSTQ) throw std::logic_error("the seeded segmenter takes constant-Q features only");
  const int frames = static_cast<int>(features.size());
  if (frames < histogramLength || frames < 2 || ncoeff <= kComponents) return;

  // One row per frame, with room after the coefficients for the envelope the normalisation adds.
  std::vector<std::vector<double>> rows(features.size(), std::vector<double>(static_cast<size_t>(ncoeff) + 1));
  std::vector<double*> x;
  for (size_t t = 0; t < rows.size(); ++t) {
    std::copy(features[t].begin(), features[t].begin() + ncoeff, rows[t].begin());
    x.push_back(rows[t].data());
  }
  mpeg7_constq(x.data(), frames, ncoeff);
  pca_project(x.data(), frames, ncoeff, kComponents);
  for (auto& row : rows) row[kComponents] = row[static_cast<size_t>(ncoeff)];
  const int dimensions = kComponents + 1;
  for (auto& row : rows)
    for (int d = 0; d < dimensions; ++d) row[static_cast<size_t>(d)] *= kFeatureScale;

  std::mt19937 random(kSeed);
  Model model(nHMMStates, dimensions);
  startModel(*model.get(), x.data(), frames, random);
  hmm_train(x.data(), frames, model.get());
  std::vector<int> q(features.size());
  viterbi_decode(x.data(), frames, model.get(), q.data());

  std::vector<double> histograms(features.size() * static_cast<size_t>(nHMMStates));
  create_histograms(q.data(), frames, nHMMStates, histogramLength, histograms.data());
  std::vector<double> schedule(kTemperatures);
  schedule[0] = kFirstInverseTemperature;
  for (size_t i = 1; i < schedule.size(); ++i) schedule[i] = kCooling * schedule[i - 1];
  {
    // The clustering draws its start from the C library's generator, which is shared by the
    // whole process: seed it and draw under one lock, so concurrent sessions cannot interleave.
    static std::mutex generator;
    std::lock_guard<std::mutex> lock(generator);
    std::srand(kSeed);
    cluster_melt(histograms.data(), nHMMStates, frames, schedule.data(), kTemperatures, nclusters, neighbourhoodLimit,
                 q.data());
  }
  makeSegmentation(q.data(), frames);
  clear();
}

}  // namespace musicunderstanding

// One open scaler session: the geometry it was started with and everything a frame needs, made
// once, so that scaling a frame allocates nothing (but for the filters of a blend of banks, the
// first time a frame takes it). Luma goes through the learned filters, chroma through the cubic
// interpolator.
#pragma once

#include <memory>

#include "learned_upscaler.hpp"
#include "planes.hpp"
#include "separable_interpolator.hpp"
#include "worker_pool.hpp"

class SuperResolutionSession {
 public:
  SuperResolutionSession(int inWidth, int inHeight, int outWidth, int outHeight, float scaleFactor);

  int inWidth() const { return inWidth_; }
  int inHeight() const { return inHeight_; }
  int outWidth() const { return outWidth_; }
  int outHeight() const { return outHeight_; }

  // Where the last frame's luma filters lay along the banks, from the one for clean frames (0) to
  // those for ever more heavily coded ones (1, 2, ...); -1 without learned filters.
  float filterBlend() const { return learned_ ? learned_->blend() : -1; }

  // Luma and interleaved Cb/Cr planes in, the same at the output size out. Luma takes the filters
  // for the frame's blockiness.
  void scale(const vt::SourcePlane& luma, const vt::SourcePlane& chroma, const vt::DestinationPlane& lumaOut,
             const vt::DestinationPlane& chromaOut);

 private:
  struct Frame;
  static void scaleBand(void* context, int task, int tasks, int worker);

  int inWidth_;
  int inHeight_;
  int outWidth_;
  int outHeight_;
  vt::WorkerPool pool_;
  // Null for a factor without trained filters; luma then takes the interpolator.
  std::unique_ptr<vt::LearnedUpscaler> learned_;
  std::unique_ptr<vt::SeparableInterpolator> lumaInterpolator_;
  vt::SeparableInterpolator chroma_;
};

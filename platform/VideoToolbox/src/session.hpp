// One open scaler session: the geometry it was started with and everything a frame needs, made
// once, so that scaling a frame allocates nothing. Luma goes through the learned filters, chroma
// through the cubic interpolator.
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

  // The luma filter bank that the last frame took (0: the one for clean frames); -1 without
  // learned filters.
  int filterBank() const { return learned_ ? learned_->bank() : -1; }

  // Luma and interleaved Cb/Cr planes in, the same at the output size out. Luma takes the filter
  // bank for the frame's blockiness.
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

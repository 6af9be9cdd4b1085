// One open scaler session: the geometry it was started with and everything a frame needs, made
// once, so that scaling a frame allocates nothing.
#pragma once

#include <memory>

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

  // Luma and interleaved Cb/Cr planes in, the same at the output size out.
  void scale(const vt::SourcePlane& luma, const vt::SourcePlane& chroma, const vt::DestinationPlane& lumaOut,
             const vt::DestinationPlane& chromaOut);

 private:
  struct Frame;
  static void scaleBand(void* context, int part, int parts);

  int inWidth_;
  int inHeight_;
  int outWidth_;
  int outHeight_;
  vt::WorkerPool pool_;
  vt::SeparableInterpolator luma_;
  vt::SeparableInterpolator chroma_;
};

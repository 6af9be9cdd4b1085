#include "session.hpp"

namespace {

int half(int size) { return (size + 1) / 2; }

}  // namespace

struct SuperResolutionSession::Frame {
  SuperResolutionSession* session;
  const vt::SourcePlane* luma;
  const vt::SourcePlane* chroma;
  const vt::DestinationPlane* lumaOut;
  const vt::DestinationPlane* chromaOut;
};

SuperResolutionSession::SuperResolutionSession(int inWidth, int inHeight, int outWidth, int outHeight, float)
    : inWidth_(inWidth),
      inHeight_(inHeight),
      outWidth_(outWidth),
      outHeight_(outHeight),
      pool_(vt::defaultThreadCount()),
      luma_(inWidth, inHeight, outWidth, outHeight, 1, pool_.parts()),
      chroma_(half(inWidth), half(inHeight), half(outWidth), half(outHeight), 2, pool_.parts()) {}

void SuperResolutionSession::scaleBand(void* context, int part, int parts) {
  Frame& frame = *static_cast<Frame*>(context);
  SuperResolutionSession& self = *frame.session;
  const int lumaRows = self.outHeight_;
  const int chromaRows = half(self.outHeight_);
  self.luma_.scaleRows(*frame.luma, *frame.lumaOut, lumaRows * part / parts, lumaRows * (part + 1) / parts, part);
  self.chroma_.scaleRows(*frame.chroma, *frame.chromaOut, chromaRows * part / parts,
                         chromaRows * (part + 1) / parts, part);
}

void SuperResolutionSession::scale(const vt::SourcePlane& luma, const vt::SourcePlane& chroma,
                                   const vt::DestinationPlane& lumaOut, const vt::DestinationPlane& chromaOut) {
  Frame frame{this, &luma, &chroma, &lumaOut, &chromaOut};
  pool_.run(scaleBand, &frame);
}

/*
 * Scales one frame per call by cutting the output rows into bands that the pool's threads take.
 * Luma goes through the learned filters where the scale factor has banks and through a one-channel
 * cubic interpolator otherwise; chroma is cubic either way. The filters are chosen once per frame,
 * before any band starts, because the bands share them.
 */
#include "session.hpp"

#include <utility>

#include "blockiness.hpp"

namespace {

// Rounds up, so the last pixel of an odd side keeps a chroma sample: 853 gives 427.
int half(int size) { return (size + 1) / 2; }

// The first of `count` rows that task `task` of `tasks` takes.
int bandStart(int count, int task, int tasks) { return int(long(count) * task / tasks); }

}  // namespace

struct SuperResolutionSession::Frame {
  SuperResolutionSession* session;
  const vt::SourcePlane* luma;
  const vt::SourcePlane* chroma;
  const vt::DestinationPlane* lumaOut;
  const vt::DestinationPlane* chromaOut;
};

// pool_ is declared before chroma_ and so is built first, as chroma_ needs its worker count.
SuperResolutionSession::SuperResolutionSession(int inWidth, int inHeight, int outWidth, int outHeight,
                                               float scaleFactor)
    : inWidth_(inWidth),
      inHeight_(inHeight),
      outWidth_(outWidth),
      outHeight_(outHeight),
      pool_(vt::defaultThreadCount()),
      chroma_(half(inWidth), half(inHeight), half(outWidth), half(outHeight), 2, pool_.workers()) {
  std::vector<const vt::FilterBank*> banks = vt::filterBanksFor(scaleFactor);
  if (!banks.empty()) {
    learned_ = std::make_unique<vt::LearnedUpscaler>(inWidth, inHeight, outWidth, outHeight, std::move(banks),
                                                     pool_.workers());
  } else {
    lumaInterpolator_ =
        std::make_unique<vt::SeparableInterpolator>(inWidth, inHeight, outWidth, outHeight, 1, pool_.workers());
  }
}

// One band of output rows, luma and chroma, start to finish: bands never wait for each other.
void SuperResolutionSession::scaleBand(void* context, int task, int tasks, int worker) {
  Frame& frame = *static_cast<Frame*>(context);
  SuperResolutionSession& self = *frame.session;
  const int lumaRows = self.outHeight_;
  // A band ends where the next begins, so no row is missed or written twice: 10 rows in 4 tasks
  // start at 0, 2, 5 and 7.
  const int y0 = bandStart(lumaRows, task, tasks), y1 = bandStart(lumaRows, task + 1, tasks);
  if (self.learned_) {
    self.learned_->scaleBand(*frame.luma, *frame.lumaOut, y0, y1, worker);
  } else {
    self.lumaInterpolator_->scaleRows(*frame.luma, *frame.lumaOut, y0, y1, worker);
  }
  const int chromaRows = half(self.outHeight_);
  self.chroma_.scaleRows(*frame.chroma, *frame.chromaOut, bandStart(chromaRows, task, tasks),
                         bandStart(chromaRows, task + 1, tasks), worker);
}

void SuperResolutionSession::scale(const vt::SourcePlane& luma, const vt::SourcePlane& chroma,
                                   const vt::DestinationPlane& lumaOut, const vt::DestinationPlane& chromaOut) {
  Frame frame{this, &luma, &chroma, &lumaOut, &chromaOut};
  if (learned_) learned_->chooseFilters(vt::blockiness(luma));
  // The bands reach this local by pointer, which holds because run returns only after the last
  // task has finished.
  pool_.run(scaleBand, &frame, pool_.tasksPerFrame());
}

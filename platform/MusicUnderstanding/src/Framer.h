// Cuts a stream of samples into overlapping frames for the qm-dsp analysers, which each want
// their own frame length and hop.
#pragma once

#include <cstddef>
#include <functional>
#include <vector>

namespace musicunderstanding {

class Framer {
 public:
  Framer(size_t frameLength, size_t hop) : length_(frameLength), hop_(hop) {}

  // Calls `frame` with each complete frame that the new samples finish.
  template <typename Sample, typename F>
  void push(const Sample* samples, size_t count, F&& frame) {
    buffer_.insert(buffer_.end(), samples, samples + count);
    size_t start = 0;
    while (buffer_.size() - start >= length_) {
      frame(buffer_.data() + start);
      start += hop_;
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start));
  }

  // Samples waiting for a frame to complete.
  size_t pending() const { return buffer_.size(); }

  // Zero-pads what is left into one last frame, if anything is left.
  template <typename F>
  void flush(F&& frame) {
    if (buffer_.empty()) return;
    buffer_.resize(length_, 0.0);
    frame(buffer_.data());
    buffer_.clear();
  }

 private:
  size_t length_;
  size_t hop_;
  std::vector<double> buffer_;
};

}  // namespace musicunderstanding

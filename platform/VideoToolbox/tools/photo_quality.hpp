// Quality of an upscaler on real photos, as the benchmark and the trainer's held-out scores
// measure it: each photo's centre cut to the output size by area averaging (the truth), reduced
// again to the input size and, for a coded input, sent through libx264 or libx265 as one key
// frame; the mean luma PSNR of the upscaled input against the truth, beside libswscale's lanczos
// and bicubic on the same inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct SwsContext;

namespace vt::tools {

struct QualityCase {
  int width, height;              // the scaler's input
  int outWidth, outHeight;        // and its output
  // "clean", or "h264-crfN" / "hevc-crfN": through libx264 / libx265 at CRF N.
  std::string input;
};

// The input as a player would get it: the clean frame, or the frame through the codec.
std::vector<std::uint8_t> inputAs(const std::string& input, std::vector<std::uint8_t> frame, int width, int height);

double meanSquareError(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b);
double psnrOf(double meanSquare);

// One luma plane of the input size to one of the output size.
using Upscale = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& in)>;

// A libswscale scaler of luma planes, with SWS_ flags.
class SwscalePeer {
 public:
  SwscalePeer(int width, int height, int outWidth, int outHeight, int flags);
  ~SwscalePeer();
  SwscalePeer(const SwscalePeer&) = delete;
  SwscalePeer& operator=(const SwscalePeer&) = delete;
  std::vector<std::uint8_t> operator()(const std::vector<std::uint8_t>& in) const;

 private:
  int width_, height_, outWidth_, outHeight_;
  SwsContext* context_;
};

// The photos of one case made once (truths, inputs, the peers' scores), so that many upscalers
// can be scored on them. Photos smaller than the output are left out: an original must not be
// upscaled itself.
class QualitySet {
 public:
  QualitySet(const QualityCase& c, const std::vector<std::string>& photos);

  const QualityCase& qualityCase() const { return case_; }
  int count() const { return int(truths_.size()); }
  double lanczosDb() const { return lanczosDb_; }
  double bicubicDb() const { return bicubicDb_; }
  // Mean PSNR of `ours` over the photos, taken in order (an upscaler may keep state between
  // frames, as a session does).
  double meanDb(const Upscale& ours) const;

 private:
  QualityCase case_;
  std::vector<std::vector<std::uint8_t>> truths_, inputs_;
  double lanczosDb_ = 0, bicubicDb_ = 0;
};

}  // namespace vt::tools

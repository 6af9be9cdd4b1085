/*
 * Scores upscalers by luma PSNR against photos reduced to a known truth. The QualitySet
 * constructor prepares truths, inputs and the libswscale scores once; meanDb then only runs the
 * given upscaler and compares.
 */
#include "photo_quality.hpp"

extern "C" {
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "codec_frames.hpp"
#include "luma_images.hpp"

namespace vt::tools {

std::vector<std::uint8_t> inputAs(const std::string& input, std::vector<std::uint8_t> frame, int width, int height) {
  if (input == "clean") return frame;
  CodecSettings settings;
  if (input.rfind("hevc-crf", 0) == 0) {
    settings.encoder = "libx265";
  } else if (input.rfind("h264-crf", 0) != 0) {
    throw std::runtime_error("unknown input " + input);
  }
  // Both prefixes are 8 characters long, so "h264-crf23" leaves "23".
  settings.crf = std::stoi(input.substr(8));
  return throughCodec({std::move(frame)}, width, height, settings).front();
}

// The length of `a` sets the count, so `b` must be at least as long and `a` not empty.
double meanSquareError(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum / double(a.size());
}

// The floor keeps identical planes finite, at about 148 dB, so one of them cannot turn a mean into
// infinity.
double psnrOf(double meanSquare) { return 10 * std::log10(255.0 * 255.0 / std::max(meanSquare, 1e-10)); }

SwscalePeer::SwscalePeer(int width, int height, int outWidth, int outHeight, int flags)
    : width_(width),
      height_(height),
      outWidth_(outWidth),
      outHeight_(outHeight),
      context_(sws_getContext(width, height, AV_PIX_FMT_GRAY8, outWidth, outHeight, AV_PIX_FMT_GRAY8, flags, nullptr,
                              nullptr, nullptr)) {
  if (context_ == nullptr) throw std::runtime_error("libswscale refused the sizes");
}

SwscalePeer::~SwscalePeer() { sws_freeContext(context_); }

std::vector<std::uint8_t> SwscalePeer::operator()(const std::vector<std::uint8_t>& in) const {
  std::vector<std::uint8_t> out(std::size_t(outWidth_) * outHeight_);
  // swscale takes up to four planes; gray uses the first and the rest stay null. Strides equal the
  // widths because rows are packed without padding.
  const std::uint8_t* source[4] = {in.data()};
  const int sourceStride[4] = {width_};
  std::uint8_t* destination[4] = {out.data()};
  const int destinationStride[4] = {outWidth_};
  sws_scale(context_, source, sourceStride, 0, height_, destination, destinationStride);
  return out;
}

QualitySet::QualitySet(const QualityCase& c, const std::vector<std::string>& photos) : case_(c) {
  const SwscalePeer lanczos(c.width, c.height, c.outWidth, c.outHeight, SWS_LANCZOS | SWS_ACCURATE_RND);
  const SwscalePeer bicubic(c.width, c.height, c.outWidth, c.outHeight, SWS_BICUBIC | SWS_ACCURATE_RND);
  for (const std::string& path : photos) {
    const LumaImage photo = loadLuma(path);
    if (photo.width < c.outWidth || photo.height < c.outHeight) continue;
    const LumaImage original = centreFrame(photo, c.outWidth, c.outHeight);
    truths_.push_back(toBytes(original));
    // Reduced from the float original rather than the rounded truth, so the input is rounded only
    // once before any codec.
    inputs_.push_back(inputAs(c.input, toBytes(areaAverage(original, c.width, c.height)), c.width, c.height));
    // Holds a sum until the division after the loop.
    lanczosDb_ += psnrOf(meanSquareError(lanczos(inputs_.back()), truths_.back()));
    bicubicDb_ += psnrOf(meanSquareError(bicubic(inputs_.back()), truths_.back()));
  }
  // Must precede the divisions, which would be 0 / 0 with no photo kept.
  if (truths_.empty()) throw std::runtime_error("no photo large enough for " + c.input);
  lanczosDb_ /= double(count());
  bicubicDb_ /= double(count());
}

// Averages decibels per photo, not errors: mean squares of 1 and 100 give 48.13 and 28.13 dB, so
// 38.13, where pooling the errors would give 31.10.
double QualitySet::meanDb(const Upscale& ours) const {
  double sum = 0;
  for (std::size_t i = 0; i < truths_.size(); ++i) sum += psnrOf(meanSquareError(ours(inputs_[i]), truths_[i]));
  return sum / double(count());
}

}  // namespace vt::tools

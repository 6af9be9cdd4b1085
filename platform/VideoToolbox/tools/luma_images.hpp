// Photos as luma planes for the trainer and the quality benchmark: decoding, reduction by area
// averaging (what a camera or a good downscaler does), and rounding to 8 bits as video holds it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::tools {

struct LumaImage {
  int width = 0;
  int height = 0;
  std::vector<float> pixels;  // row by row, 0..255
};

// BT.709 luma of the decoded picture; throws std::runtime_error when the file cannot be read.
LumaImage loadLuma(const std::string& path);
// Each output pixel is the mean of the input area it covers, partial pixels weighted by coverage.
LumaImage areaAverage(const LumaImage& in, int width, int height);
// The same over the cut [x0, x0 + cutWidth) x [y0, y0 + cutHeight) of the input, which may start
// and end within pixels: a camera's slow pan or zoom moves it by fractions of a pixel.
LumaImage areaAverage(const LumaImage& in, double x0, double y0, double cutWidth, double cutHeight, int width,
                      int height);
// The photo's centre cut to the aspect of width x height and reduced to that size, as a frame
// shows a photo; a photo twice the size is thus reduced exactly by 2.
LumaImage centreFrame(const LumaImage& photo, int width, int height);
std::vector<std::uint8_t> toBytes(const LumaImage& image);
LumaImage fromBytes(const std::vector<std::uint8_t>& bytes, int width, int height);

}  // namespace vt::tools

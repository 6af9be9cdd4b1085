// Views of image planes as the scaler reads and writes them: 8-bit samples, rows `stride` bytes
// apart, `channels` interleaved samples per pixel.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vt {

struct SourcePlane {
  const std::uint8_t* data;
  std::ptrdiff_t stride;
  int width;
  int height;
};

struct DestinationPlane {
  std::uint8_t* data;
  std::ptrdiff_t stride;
  int width;
  int height;
};

// Where output sample o falls in the input, with pixel centres aligned: (o + 0.5) * in / out - 0.5.
inline double sourcePosition(int o, int in, int out) { return (o + 0.5) * double(in) / double(out) - 0.5; }

}  // namespace vt

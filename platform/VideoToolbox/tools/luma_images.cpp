/*
 * Turns picture files into float luma planes and reduces them to frame sizes. The areaAverage that
 * takes a cut does the reducing: one Coverage per axis, rows filtered first and columns after. The
 * shorter areaAverage and centreFrame end in it. Values stay float until toBytes rounds them.
 */
#include "luma_images.hpp"

#include <stb/stb_image.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <stdexcept>

namespace vt::tools {
namespace {

// For each output index the input indices it covers and their weights, summing to 1.
struct Coverage {
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
};

// Output pixels cover [start, start + span) of the input's `in` pixels.
Coverage coverage(int in, int out, double start, double span) {
  // With in 3, out 2 and span 3, step is 1.5: output 0 takes inputs 0 and 1 at 2/3 and 1/3, output
  // 1 takes inputs 1 and 2 at 1/3 and 2/3.
  Coverage c;
  const double step = span / out;
  for (int o = 0; o < out; ++o) {
    const double a = start + o * step, b = start + (o + 1) * step;
    const int i0 = std::max(int(std::floor(a)), 0);
    // Rounding can put b a hair above `in`; without the limit ceil would then add an index past
    // the last pixel.
    const int i1 = std::min(int(std::ceil(b)), in);
    std::vector<float> w;
    for (int i = i0; i < i1; ++i) w.push_back(float((std::min(b, double(i + 1)) - std::max(a, double(i))) / step));
    c.first.push_back(i0);
    c.weights.push_back(std::move(w));
  }
  return c;
}

}  // namespace

LumaImage loadLuma(const std::string& path) {
  int width = 0, height = 0, channels = 0;
  // The final 3 forces RGB output whatever the file holds, so the loop below can step by 3;
  // `channels` gets the file's own count and is not used.
  std::unique_ptr<unsigned char, void (*)(void*)> data(stbi_load(path.c_str(), &width, &height, &channels, 3),
                                                       stbi_image_free);
  if (!data) throw std::runtime_error("cannot decode " + path);
  LumaImage image{width, height, std::vector<float>(std::size_t(width) * height)};
  const unsigned char* p = data.get();
  for (std::size_t i = 0; i < image.pixels.size(); ++i, p += 3) {
    image.pixels[i] = 0.2126f * p[0] + 0.7152f * p[1] + 0.0722f * p[2];
  }
  return image;
}

LumaImage areaAverage(const LumaImage& in, int width, int height) {
  return areaAverage(in, 0, 0, in.width, in.height, width, height);
}

LumaImage areaAverage(const LumaImage& in, double x0, double y0, double cutWidth, double cutHeight, int width,
                      int height) {
  // The 1e-9 lets through a cut that ends on the picture's edge but whose floating-point sum lands
  // just beyond it.
  if (x0 < 0 || y0 < 0 || x0 + cutWidth > in.width + 1e-9 || y0 + cutHeight > in.height + 1e-9) {
    throw std::runtime_error("the cut leaves the picture");
  }
  const Coverage cols = coverage(in.width, width, x0, cutWidth), rows = coverage(in.height, height, y0, cutHeight);
  // Holds all input rows, even those outside the cut, so that rows.first indexes it without an
  // offset.
  std::vector<float> across(std::size_t(width) * in.height);
  for (int y = 0; y < in.height; ++y) {
    const float* row = &in.pixels[std::size_t(y) * in.width];
    for (int x = 0; x < width; ++x) {
      float sum = 0;
      for (std::size_t k = 0; k < cols.weights[x].size(); ++k) sum += cols.weights[x][k] * row[cols.first[x] + int(k)];
      across[std::size_t(y) * width + x] = sum;
    }
  }
  LumaImage out{width, height, std::vector<float>(std::size_t(width) * height, 0.0f)};
  for (int y = 0; y < height; ++y) {
    float* row = &out.pixels[std::size_t(y) * width];
    for (std::size_t k = 0; k < rows.weights[y].size(); ++k) {
      const float w = rows.weights[y][k];
      const float* src = &across[std::size_t(rows.first[y] + int(k)) * width];
      for (int x = 0; x < width; ++x) row[x] += w * src[x];
    }
  }
  return out;
}

LumaImage centreFrame(const LumaImage& photo, int width, int height) {
  // Full width is tried first: 4000 x 3000 for 1280 x 720 gives ch 2250 and y0 375. For 4000 x
  // 2000, 2250 is too tall, so ch becomes 2000 and cw 3556.
  int cw = photo.width, ch = int(std::lround(double(photo.width) * height / width));
  if (ch > photo.height) {
    ch = photo.height;
    cw = int(std::lround(double(photo.height) * width / height));
  }
  LumaImage cut{cw, ch, {}};
  const int x0 = (photo.width - cw) / 2, y0 = (photo.height - ch) / 2;
  for (int y = 0; y < ch; ++y) {
    const float* row = &photo.pixels[std::size_t(y0 + y) * photo.width + x0];
    cut.pixels.insert(cut.pixels.end(), row, row + cw);
  }
  return areaAverage(cut, width, height);
}

std::vector<std::uint8_t> toBytes(const LumaImage& image) {
  std::vector<std::uint8_t> bytes(image.pixels.size());
  // Clamped before the cast, which would otherwise wrap 256 to 0.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(std::clamp(std::lround(image.pixels[i]), 0L, 255L));
  return bytes;
}

LumaImage fromBytes(const std::vector<std::uint8_t>& bytes, int width, int height) {
  return LumaImage{width, height, std::vector<float>(bytes.begin(), bytes.end())};
}

}  // namespace vt::tools

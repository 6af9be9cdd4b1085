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

Coverage coverage(int in, int out) {
  Coverage c;
  const double step = double(in) / out;
  for (int o = 0; o < out; ++o) {
    const double a = o * step, b = (o + 1) * step;
    const int i0 = int(std::floor(a));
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
  const Coverage cols = coverage(in.width, width), rows = coverage(in.height, height);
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

std::vector<std::uint8_t> toBytes(const LumaImage& image) {
  std::vector<std::uint8_t> bytes(image.pixels.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = std::uint8_t(std::clamp(std::lround(image.pixels[i]), 0L, 255L));
  return bytes;
}

LumaImage fromBytes(const std::vector<std::uint8_t>& bytes, int width, int height) {
  return LumaImage{width, height, std::vector<float>(bytes.begin(), bytes.end())};
}

}  // namespace vt::tools

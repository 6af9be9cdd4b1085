// Decoders of artwork files, by format: each tells whether the bytes hold one whole, undamaged
// image within the artwork bound, and its size. Artwork comes from the user's library, so anything
// may be there: a header that promises more pixels than memory holds, a file cut short (stb_image
// alone would fill what is missing with zeros and call it an image), data that inflates to
// gigabytes. The bound is checked from the header, before any pixel is decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace appkit {

struct PixelSize {
  int width = 0;
  int height = 0;
};

// Far beyond any cover art.
constexpr int kMaxSide = 16384;
constexpr long long kMaxPixels = 64LL * 1024 * 1024;

inline bool WithinArtworkBound(long long width, long long height) {
  return width > 0 && height > 0 && width <= kMaxSide && height <= kMaxSide && width * height <= kMaxPixels;
}

// PNG with libpng and JPEG with libjpeg-turbo, row by row: memory is a row, whatever the size,
// and both report a file cut short. Everything else stb_image decodes, as a whole image.
std::optional<PixelSize> DecodePng(const std::uint8_t* bytes, std::size_t length);
std::optional<PixelSize> DecodeJpeg(const std::uint8_t* bytes, std::size_t length);
std::optional<PixelSize> DecodeWithStb(const std::uint8_t* bytes, std::size_t length);

// By the file's signature.
std::optional<PixelSize> DecodeImage(const std::uint8_t* bytes, std::size_t length);

}  // namespace appkit

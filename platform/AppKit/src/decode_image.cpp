// Which decoder reads a file: its signature says, never its name.
#include <cstring>

#include "image_decoders.hpp"

namespace appkit {

std::optional<PixelSize> DecodeImage(const std::uint8_t* bytes, std::size_t length) {
  static const std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  static const std::uint8_t kJpeg[] = {0xff, 0xd8, 0xff};
  if (length >= sizeof kPng && std::memcmp(bytes, kPng, sizeof kPng) == 0) return DecodePng(bytes, length);
  if (length >= sizeof kJpeg && std::memcmp(bytes, kJpeg, sizeof kJpeg) == 0) return DecodeJpeg(bytes, length);
  return DecodeWithStb(bytes, length);
}

}  // namespace appkit

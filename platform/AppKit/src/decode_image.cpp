// Which decoder reads a file: its signature says, never its name.
#include <cstring>

#include "image_decoders.hpp"

namespace appkit {

std::optional<PixelSize> DecodeImage(const std::uint8_t* bytes, std::size_t length) {
  static const std::uint8_t kPng[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (length >= sizeof kPng && std::memcmp(bytes, kPng, sizeof kPng) == 0) return DecodePng(bytes, length);
  // Whatever stb_image would take for a JPEG (a start-of-image marker after any fill bytes) goes to
  // libjpeg, which wants the marker first: stb_image's own JPEG decoder is never given one. No
  // other format starts so (a TGA's second byte, its colour map type, is 0 or 1).
  if (length >= 2 && bytes[0] == 0xff && (bytes[1] == 0xd8 || bytes[1] == 0xff)) return DecodeJpeg(bytes, length);
  return DecodeWithStb(bytes, length);
}

}  // namespace appkit

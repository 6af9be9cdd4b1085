// Artwork files as a host names them: any bytes, through the decoders NSImage uses.
#include <cstddef>
#include <cstdint>

#include "image_decoders.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (auto image = appkit::DecodeImage(data, size)) {
    if (!appkit::WithinArtworkBound(image->width, image->height)) __builtin_trap();
  }
  return 0;
}

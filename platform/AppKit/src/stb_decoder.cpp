// The formats stb_image alone reads (BMP, GIF, PSD, TGA, PNM, HDR, PIC), as whole images. stb_image
// fills what a file lacks with zeros, so it reads through callbacks here that notice when it asks
// for bytes past the end.
#include <stb_image.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "image_decoders.hpp"

namespace appkit {
namespace {

// What a whole decode may take: stb_image holds up to ten bytes a pixel (GIF: the frame, its
// background and history; HDR: floats, then bytes), and twenty for HDR.
constexpr long long kMaxDecodeBytes = 256LL * 1024 * 1024;

// stb_image keeps its failure reason in a global; decodes are rare, so one at a time.
std::mutex gDecodeMutex;

struct Source {
  const std::uint8_t* bytes;
  std::size_t length;
  std::size_t at = 0;
  // stb_image refills its own buffer (the first read's target) a block at a time, which may stop
  // short at the end harmlessly; any other read is for bytes it needs.
  char* refillBuffer = nullptr;
  bool overran = false;
  std::size_t filled = 0;
};

// Once stb_image has asked for bytes past the end the file is refused, but the decoder must still
// come to an end: at the end of a file it would read zeros for ever, on which the HDR decoder
// loops without end, and bytes that are never zero keep a GIF's block list going for ever. So it
// is given zeros and ones in turn, on which every decoder moves on to its end or an error.
void Fill(Source& source, char* out, std::size_t count) {
  source.overran = true;
  for (std::size_t i = 0; i < count; ++i) out[i] = (source.filled++ & 1) ? char(0xff) : char(0);
}

int ReadBytes(void* user, char* out, int wanted) {
  auto* source = static_cast<Source*>(user);
  if (wanted <= 0) return 0;
  if (!source->refillBuffer) source->refillBuffer = out;
  const std::size_t asked = std::size_t(wanted);
  const std::size_t count = std::min(source->length - source->at, asked);
  std::memcpy(out, source->bytes + source->at, count);
  source->at += count;
  if (count == asked || (out == source->refillBuffer && count > 0)) return int(count);
  Fill(*source, out + count, asked - count);
  return wanted;
}

void SkipBytes(void* user, int count) {
  auto* source = static_cast<Source*>(user);
  if (count <= 0) return;
  if (std::size_t(count) > source->length - source->at) {
    source->overran = true;
    source->at = source->length;
  } else {
    source->at += std::size_t(count);
  }
}

int AtEnd(void* user) {
  auto* source = static_cast<Source*>(user);
  return source->at >= source->length;
}

}  // namespace

std::optional<PixelSize> DecodeWithStb(const std::uint8_t* bytes, std::size_t length) {
  if (length == 0 || length > INT_MAX) return std::nullopt;
  std::lock_guard lock(gDecodeMutex);
  int width = 0, height = 0, channels = 0;
  if (!stbi_info_from_memory(bytes, int(length), &width, &height, &channels)) return std::nullopt;
  if (!WithinArtworkBound(width, height)) return std::nullopt;
  const long long perPixel = stbi_is_hdr_from_memory(bytes, int(length)) ? 20 : 10;
  if (static_cast<long long>(width) * height * perPixel > kMaxDecodeBytes) return std::nullopt;

  Source source{bytes, length};
  const stbi_io_callbacks callbacks{ReadBytes, SkipBytes, AtEnd};
  // The pixels themselves are decoded so that damaged data is found now, not when drawn.
  stbi_uc* pixels = stbi_load_from_callbacks(&callbacks, &source, &width, &height, &channels, 0);
  if (!pixels) return std::nullopt;
  stbi_image_free(pixels);
  if (source.overran || !WithinArtworkBound(width, height)) return std::nullopt;
  return PixelSize{width, height};
}

}  // namespace appkit

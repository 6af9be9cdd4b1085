// The formats stb_image alone reads (BMP, GIF, PSD, TGA, PNM, HDR, PIC), as whole images. stb_image
// fills what a file lacks with zeros, so a file must first be long enough for what its header
// claims, and then stb_image reads through callbacks that notice when it asks for bytes past the
// end.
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
  char filler = 0;
};

// Once stb_image has asked for bytes past the end the file is refused, but the decoder must still
// come to an end. It is given zeros, as stb_image reads from memory past the end, on which its
// decoders stop; all but HDR's, whose run-length loop takes a zero as a run of none and goes round
// for ever, so HDR is given 0xff (a run of 127), on which it fills its rows.
void Fill(Source& source, char* out, std::size_t count) {
  source.overran = true;
  std::memset(out, source.filler, count);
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

std::uint64_t Field(const std::uint8_t* bytes, std::size_t length, std::size_t at, int size, bool bigEndian) {
  if (at > length || std::size_t(size) > length - at) return 0;
  std::uint64_t value = 0;
  for (int i = 0; i < size; ++i) value |= std::uint64_t(bytes[at + i]) << (8 * (bigEndian ? size - 1 - i : i));
  return value;
}

bool StartsWith(const std::uint8_t* bytes, std::size_t length, const char* magic) {
  const std::size_t size = std::strlen(magic);
  return length >= size && std::memcmp(bytes, magic, size) == 0;
}

// The fewest bytes a file of its format needs for its header's size: exact where pixels are stored
// as they are, the best case of the compression otherwise (a run-length packet covers at most 128
// pixels, an LZW code at most 4096). Checked before decoding, so that a few bytes behind a huge
// header cost nothing.
std::uint64_t LeastBytes(const std::uint8_t* bytes, std::size_t length, std::uint64_t width, std::uint64_t height,
                         int channels) {
  const std::uint64_t pixels = width * height;
  if (StartsWith(bytes, length, "BM")) {
    const std::uint64_t bitsPerPixel = Field(bytes, length, 28, 2, false);
    const std::uint64_t compression = Field(bytes, length, 30, 4, false);
    if (compression == 0 || compression == 3) return (width * bitsPerPixel + 31) / 32 * 4 * height;  // rows in 4-byte steps
    return pixels / 128;
  }
  if (StartsWith(bytes, length, "P5") || StartsWith(bytes, length, "P6")) return pixels * std::uint64_t(channels);
  if (StartsWith(bytes, length, "8BPS")) {
    const std::uint64_t planes = Field(bytes, length, 12, 2, true);
    const std::uint64_t depth = Field(bytes, length, 22, 2, true);
    std::size_t at = 26;  // then the colour mode data, the image resources and the layers
    for (int section = 0; section < 3; ++section) {
      const std::uint64_t size = Field(bytes, length, at, 4, true);
      at = size > length ? length + 1 : at + 4 + std::size_t(size);
    }
    if (at + 2 > length) return length + 1;
    if (Field(bytes, length, at, 2, true) == 0) return pixels * planes * depth / 8;
    return height * planes * 2 + pixels * planes / 64;  // each row's length, then runs
  }
  if (StartsWith(bytes, length, "#?")) return pixels / 16;  // runs of 127 in each of four channels
  if (StartsWith(bytes, length, "GIF8")) return pixels / 4096;
  if (StartsWith(bytes, length, "\x53\x80\xf6\x34")) return 0;  // PIC
  // TGA, which has no signature: its type, then its bits a pixel.
  const std::uint64_t type = Field(bytes, length, 2, 1, false);
  if (type >= 1 && type <= 3) return pixels * Field(bytes, length, 16, 1, false) / 8;
  if (type >= 9 && type <= 11) return pixels / 128;
  return 0;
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
  const bool hdr = stbi_is_hdr_from_memory(bytes, int(length));
  const long long perPixel = hdr ? 20 : 10;
  if (static_cast<long long>(width) * height * perPixel > kMaxDecodeBytes) return std::nullopt;
  if (length < LeastBytes(bytes, length, std::uint64_t(width), std::uint64_t(height), channels)) return std::nullopt;

  Source source{bytes, length};
  source.filler = hdr ? char(0xff) : 0;
  const stbi_io_callbacks callbacks{ReadBytes, SkipBytes, AtEnd};
  // The pixels themselves are decoded so that damaged data is found now, not when drawn.
  stbi_uc* pixels = stbi_load_from_callbacks(&callbacks, &source, &width, &height, &channels, 0);
  if (!pixels) return std::nullopt;
  stbi_image_free(pixels);
  if (source.overran || !WithinArtworkBound(width, height)) return std::nullopt;
  return PixelSize{width, height};
}

}  // namespace appkit

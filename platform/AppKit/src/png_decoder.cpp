// PNG through libpng, one row at a time, so that memory is a row whatever the size. libpng
// inflates everything after the last row to see where the data ends, though (3 GiB behind a 1x1
// header took 6 s), so the image data is first inflated here as far as the header's rows go and
// one byte more: data that goes on past them is damage, found at the cost of the image's own size.
#include <png.h>
#include <zlib.h>

#include <csetjmp>
#include <cstring>
#include <vector>

#include "image_decoders.hpp"

namespace appkit {
namespace {

struct Source {
  const std::uint8_t* bytes;
  std::size_t length;
  std::size_t at = 0;
  bool inImageData = false;
  bool damaged = false;
};

void ReadBytes(png_structp png, png_bytep out, png_size_t count) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (count > source->length - source->at) png_error(png, "file cut short");
  std::memcpy(out, source->bytes + source->at, count);
  source->at += count;
}

[[noreturn]] void Fail(png_structp png, png_const_charp) { png_longjmp(png, 1); }

// Warnings before the image data are about ancillary chunks (an sRGB profile that is known to be
// slightly off, say), which leave the picture whole. From the image data on they say that it
// disagrees with the header (more data than its rows hold, a bad filter), or that a chunk after it
// is damaged.
void Warn(png_structp png, png_const_charp) {
  auto* source = static_cast<Source*>(png_get_io_ptr(png));
  if (source->inImageData) source->damaged = true;
}

std::uint32_t BigEndian32(const std::uint8_t* p) {
  return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The bytes of image data a PNG's rows hold: each row's filter byte and pixels, in each pass.
std::uint64_t ImageDataBytes(std::uint64_t width, std::uint64_t height, std::uint64_t bitsPerPixel, bool interlaced) {
  auto rows = [&](std::uint64_t w, std::uint64_t h) { return w == 0 || h == 0 ? 0 : h * ((w * bitsPerPixel + 7) / 8 + 1); };
  if (!interlaced) return rows(width, height);
  // Adam7: each pass's first column and row, and its steps.
  static const int kPasses[7][4] = {{0, 0, 8, 8}, {4, 0, 8, 8}, {0, 4, 4, 8}, {2, 0, 4, 4},
                                    {0, 2, 2, 4}, {1, 0, 2, 2}, {0, 1, 1, 2}};
  std::uint64_t total = 0;
  for (const auto& p : kPasses) {
    const std::uint64_t w = width > std::uint64_t(p[0]) ? (width - p[0] + p[2] - 1) / p[2] : 0;
    const std::uint64_t h = height > std::uint64_t(p[1]) ? (height - p[1] + p[3] - 1) / p[3] : 0;
    total += rows(w, h);
  }
  return total;
}

// Whether the IDAT chunks inflate to no more than `expected` bytes; stops one byte past.
bool InflatesWithin(const std::uint8_t* bytes, std::size_t length, std::uint64_t expected) {
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  std::uint8_t scratch[1 << 15];
  std::uint64_t inflated = 0;
  bool within = true;
  bool ended = false;
  bool seen = false;
  for (std::size_t at = 8; !ended && within && at + 12 <= length;) {
    const std::uint32_t size = BigEndian32(bytes + at);
    const bool idat = std::memcmp(bytes + at + 4, "IDAT", 4) == 0;
    if (size > length - at - 12) break;  // libpng reports the file cut short
    if (!idat && seen) break;            // the image data is one run of IDAT chunks
    if (idat) {
      seen = true;
      z.next_in = const_cast<Bytef*>(bytes + at + 8);
      z.avail_in = size;
      while (z.avail_in > 0 && within && !ended) {
        z.next_out = scratch;
        z.avail_out = sizeof scratch;
        const int status = inflate(&z, Z_NO_FLUSH);
        inflated += sizeof scratch - z.avail_out;
        within = inflated <= expected;
        if (status == Z_STREAM_END) ended = true;
        else if (status != Z_OK) break;  // damaged data is libpng's to report
      }
    }
    at += std::size_t(size) + 12;
  }
  inflateEnd(&z);
  return within;
}

// Everything that holds libpng's state lives here, outside the function with setjmp, so that a
// longjmp back into it leaves nothing to unwind.
struct Decoder {
  png_structp png = nullptr;
  png_infop info = nullptr;
  std::vector<png_byte> row;
  ~Decoder() { png_destroy_read_struct(&png, &info, nullptr); }
};

bool Read(Decoder& d, Source& source, PixelSize& size) {
  if (setjmp(png_jmpbuf(d.png))) return false;
  png_set_read_fn(d.png, &source, ReadBytes);
  png_set_user_limits(d.png, kMaxSide, kMaxSide);
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
  // A mutated chunk almost never keeps its CRC; the fuzzer is here for what lies behind it.
  png_set_crc_action(d.png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
#endif
  png_read_info(d.png, d.info);
  const png_uint_32 width = png_get_image_width(d.png, d.info);
  const png_uint_32 height = png_get_image_height(d.png, d.info);
  if (!WithinArtworkBound(width, height)) return false;
  const std::uint64_t bitsPerPixel = std::uint64_t(png_get_channels(d.png, d.info)) * png_get_bit_depth(d.png, d.info);
  const bool interlaced = png_get_interlace_type(d.png, d.info) != PNG_INTERLACE_NONE;
  if (!InflatesWithin(source.bytes, source.length, ImageDataBytes(width, height, bitsPerPixel, interlaced))) return false;
  const int passes = png_set_interlace_handling(d.png);
  png_read_update_info(d.png, d.info);
  // The pixels are only looked at for damage, so every row of every pass goes to one buffer.
  d.row.resize(png_get_rowbytes(d.png, d.info));
  source.inImageData = true;
  for (int pass = 0; pass < passes; ++pass) {
    for (png_uint_32 y = 0; y < height; ++y) png_read_row(d.png, d.row.data(), nullptr);
  }
  png_read_end(d.png, nullptr);
  size = PixelSize{int(width), int(height)};
  return !source.damaged;
}

}  // namespace

std::optional<PixelSize> DecodePng(const std::uint8_t* bytes, std::size_t length) {
  Decoder d;
  Source source{bytes, length};
  d.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, Fail, Warn);
  if (!d.png) return std::nullopt;
  d.info = png_create_info_struct(d.png);
  if (!d.info) return std::nullopt;
  PixelSize size;
  if (!Read(d, source, size)) return std::nullopt;
  return size;
}

}  // namespace appkit

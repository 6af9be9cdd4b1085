// PNG through libpng, one row at a time, so that an image's data is inflated only as far as its
// rows go: data that would inflate to gigabytes behind a small header costs nothing.
#include <png.h>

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

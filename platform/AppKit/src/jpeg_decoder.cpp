// JPEG through libjpeg-turbo, one row at a time at an eighth of the size: every coefficient is
// still decoded (that is where damage shows), but there is next to nothing to transform.
#include <cstdio>  // jpeglib.h needs FILE
#include <jpeglib.h>
#include <jerror.h>

#include <csetjmp>
#include <vector>

#include "image_decoders.hpp"

namespace appkit {
namespace {

// A progressive file may hold any number of scans, each a pass over the whole image.
constexpr int kMaxScans = 500;
// The coefficients of a progressive image are held whole: 64 Mi pixels at 4:4:4 take 384 MiB.
constexpr long kMaxMemory = 512L * 1024 * 1024;

struct Errors {
  jpeg_error_mgr manager;
  std::jmp_buf escape;
  bool damaged = false;
};

[[noreturn]] void Fail(j_common_ptr info) { std::longjmp(reinterpret_cast<Errors*>(info->err)->escape, 1); }

// libjpeg reports missing or corrupt data as warnings and goes on with grey; those mean damage.
// The others (bytes between markers, an unknown JFIF revision or colour transform, a bad ICC
// marker) leave the picture whole.
void Message(j_common_ptr info, int level) {
  if (level >= 0) return;  // trace messages
  auto* errors = reinterpret_cast<Errors*>(info->err);
  switch (errors->manager.msg_code) {
    case JWRN_EXTRANEOUS_DATA:
    case JWRN_JFIF_MAJOR:
    case JWRN_ADOBE_XFORM:
    case JWRN_BOGUS_ICC:
      return;
    default:
      errors->damaged = true;
  }
}

void CountScans(j_common_ptr info) {
  auto* decompress = reinterpret_cast<j_decompress_ptr>(info);
  if (decompress->input_scan_number > kMaxScans) Fail(info);
}

struct Decoder {
  jpeg_decompress_struct info{};
  Errors errors;
  jpeg_progress_mgr progress{};
  std::vector<JSAMPLE> row;
  bool created = false;
  ~Decoder() {
    if (created) jpeg_destroy_decompress(&info);
  }
};

bool Read(Decoder& d, const std::uint8_t* bytes, std::size_t length, PixelSize& size) {
  if (setjmp(d.errors.escape)) return false;
  jpeg_create_decompress(&d.info);
  d.created = true;
  d.info.mem->max_memory_to_use = kMaxMemory;
  d.progress.progress_monitor = CountScans;
  d.info.progress = &d.progress;
  jpeg_mem_src(&d.info, bytes, static_cast<unsigned long>(length));
  if (jpeg_read_header(&d.info, TRUE) != JPEG_HEADER_OK) return false;
  if (!WithinArtworkBound(d.info.image_width, d.info.image_height)) return false;
  d.info.scale_num = 1;
  d.info.scale_denom = 8;
  d.info.dct_method = JDCT_IFAST;
  d.info.do_fancy_upsampling = FALSE;
  if (!jpeg_start_decompress(&d.info)) return false;
  d.row.resize(std::size_t(d.info.output_width) * d.info.output_components);
  JSAMPROW rows[1] = {d.row.data()};
  while (d.info.output_scanline < d.info.output_height) {
    if (jpeg_read_scanlines(&d.info, rows, 1) != 1) return false;
  }
  jpeg_finish_decompress(&d.info);
  size = PixelSize{int(d.info.image_width), int(d.info.image_height)};
  return !d.errors.damaged;
}

}  // namespace

std::optional<PixelSize> DecodeJpeg(const std::uint8_t* bytes, std::size_t length) {
  Decoder d;
  d.info.err = jpeg_std_error(&d.errors.manager);
  d.errors.manager.error_exit = Fail;
  d.errors.manager.emit_message = Message;
  PixelSize size;
  if (!Read(d, bytes, length, size)) return std::nullopt;
  return size;
}

}  // namespace appkit

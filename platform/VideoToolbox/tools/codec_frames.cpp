/*
 * Runs luma planes through an FFmpeg encoder and straight back through a decoder in memory, so the
 * result carries real compression loss. Frames go in one at a time; packets the encoder releases
 * pass at once to the decoder, and its pictures are cropped and collected. Either codec may hold
 * frames back, so at the end the encoder is flushed first and the decoder second. FFmpeg errors
 * become exceptions, and owning pointers free the contexts, frames and packet on every exit.
 */
#include "codec_frames.hpp"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
#include <libavutil/opt.h>
}

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace vt::tools {
namespace {

// FFmpeg's free functions take the address of a pointer and null it; here that is the deleter's
// own copy.
struct ContextFree {
  void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
  void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using Context = std::unique_ptr<AVCodecContext, ContextFree>;
using Frame = std::unique_ptr<AVFrame, FrameFree>;
using Packet = std::unique_ptr<AVPacket, PacketFree>;

void check(int status, const std::string& what) {
  // FFmpeg reports errors as negative values, so zero and positive results pass.
  if (status < 0) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(status, text, sizeof text);
    throw std::runtime_error(what + ": " + text);
  }
}

void setOption(AVCodecContext* context, const char* name, const std::string& value) {
  // Options such as crf and preset belong to the encoder's private data, not to the generic
  // context. An encoder that lacks the named option makes this throw.
  check(av_opt_set(context->priv_data, name, value.c_str(), 0), std::string("option ") + name);
}

Context openEncoder(const CodecSettings& settings, int width, int height) {
  const AVCodec* codec = avcodec_find_encoder_by_name(settings.encoder.c_str());
  if (codec == nullptr) throw std::runtime_error("no encoder " + settings.encoder);
  Context context(avcodec_alloc_context3(codec));
  context->width = width;
  context->height = height;
  context->pix_fmt = AV_PIX_FMT_YUV420P;
  context->time_base = {1, 30};
  context->framerate = {30, 1};
  // One thread: the same stream every run, and the machine's other work left alone.
  context->thread_count = 1;
  if (settings.keyInterval > 0) context->gop_size = settings.keyInterval;
  if (settings.bitrateKbps > 0) {
    // Widened before multiplying so that large rates do not overflow int. 1000 kbps gives a target
    // of 1,000,000 bit/s, a peak of 1,500,000 and a buffer of 2,000,000 bits, two seconds at the
    // target.
    context->bit_rate = int64_t(settings.bitrateKbps) * 1000;
    context->rc_max_rate = context->bit_rate * 3 / 2;
    context->rc_buffer_size = int(context->bit_rate * 2);
  } else {
    setOption(context.get(), "crf", std::to_string(settings.crf));
  }
  if (!settings.preset.empty()) setOption(context.get(), "preset", settings.preset);
  // x265 logs through its own logger, which FFmpeg's log level does not reach.
  if (settings.encoder == "libx265") setOption(context.get(), "x265-params", "log-level=error");
  check(avcodec_open2(context.get(), codec, nullptr), "open " + settings.encoder);
  return context;
}

Context openDecoder(AVCodecID id) {
  const AVCodec* codec = avcodec_find_decoder(id);
  if (codec == nullptr) throw std::runtime_error("no decoder");
  Context context(avcodec_alloc_context3(codec));
  context->thread_count = 1;
  check(avcodec_open2(context.get(), codec, nullptr), "open decoder");
  return context;
}

}  // namespace

std::vector<std::vector<std::uint8_t>> throughCodec(const std::vector<std::vector<std::uint8_t>>& frames, int width,
                                                    int height, const CodecSettings& settings) {
  av_log_set_level(AV_LOG_ERROR);
  // 4:2:0 needs even sides: the last column and row are repeated and cut off after decoding.
  const int codedWidth = (width + 1) & ~1, codedHeight = (height + 1) & ~1;
  Context encoder = openEncoder(settings, codedWidth, codedHeight);
  Context decoder = openDecoder(encoder->codec_id);
  Frame picture(av_frame_alloc()), decoded(av_frame_alloc());
  Packet packet(av_packet_alloc());
  std::vector<std::vector<std::uint8_t>> out;

  auto receiveFrames = [&] {
    for (;;) {
      const int status = avcodec_receive_frame(decoder.get(), decoded.get());
      // EAGAIN means the decoder wants more input, EOF that it is fully flushed; neither is an
      // error.
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      check(status, "decode");
      std::vector<std::uint8_t> luma(std::size_t(width) * height);
      for (int y = 0; y < height; ++y) {
        // Rows are copied singly because linesize may exceed the width; taking only width x height
        // bytes also cuts off the padding.
        std::memcpy(&luma[std::size_t(y) * width], decoded->data[0] + std::ptrdiff_t(y) * decoded->linesize[0],
                    std::size_t(width));
      }
      out.push_back(std::move(luma));
      av_frame_unref(decoded.get());
    }
  };
  auto drainEncoder = [&] {
    for (;;) {
      const int status = avcodec_receive_packet(encoder.get(), packet.get());
      if (status == AVERROR(EAGAIN) || status == AVERROR_EOF) return;
      check(status, "encode");
      check(avcodec_send_packet(decoder.get(), packet.get()), "decode");
      av_packet_unref(packet.get());
      // Emptying the decoder after each packet leaves it room for the next one; a full decoder
      // would answer EAGAIN, which check turns into an exception.
      receiveFrames();
    }
  };

  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (frames[i].size() < std::size_t(width) * height) throw std::runtime_error("frame too small");
    picture->format = AV_PIX_FMT_YUV420P;
    picture->width = codedWidth;
    picture->height = codedHeight;
    // The format and size must be set before this call. Each frame gets a new buffer, since the
    // encoder may still hold a reference to the last one.
    check(av_frame_get_buffer(picture.get(), 0), "frame");
    for (int y = 0; y < codedHeight; ++y) {
      // With height 5 and a coded height of 6, y = 5 reads row 4 again.
      const std::uint8_t* from = &frames[i][std::size_t(std::min(y, height - 1)) * width];
      std::uint8_t* to = picture->data[0] + std::ptrdiff_t(y) * picture->linesize[0];
      std::memcpy(to, from, std::size_t(width));
      if (codedWidth > width) to[width] = from[width - 1];
    }
    for (int plane = 1; plane < 3; ++plane) {
      for (int y = 0; y < codedHeight / 2; ++y) {
        std::memset(picture->data[plane] + std::ptrdiff_t(y) * picture->linesize[plane], 128, std::size_t(codedWidth / 2));
      }
    }
    // Timestamps count in units of the 1/30 s time base and must rise from frame to frame.
    picture->pts = int64_t(i);
    check(avcodec_send_frame(encoder.get(), picture.get()), "encode");
    av_frame_unref(picture.get());
    drainEncoder();
  }
  // A null frame ends the stream and releases pictures held for lookahead and reordering. The
  // decoder is flushed only after it has received those last packets.
  check(avcodec_send_frame(encoder.get(), nullptr), "encode");
  drainEncoder();
  check(avcodec_send_packet(decoder.get(), nullptr), "decode");
  receiveFrames();
  if (out.size() != frames.size()) throw std::runtime_error("the codec returned a different number of frames");
  return out;
}

}  // namespace vt::tools

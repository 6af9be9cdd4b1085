#include <cerrno>
#include <cmath>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "AVFoundation/AVFoundation.h"

struct AVAssetReader::State {
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  SwrContext* resampler = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  bool inputDone = false;   // demuxer exhausted, decoder drained by a null packet
  bool decoderDone = false;
  bool flushed = false;     // resampler's tail emitted
  int64_t samplesOut = 0;
  int64_t packetsIn = 0;

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

namespace {

std::string describe(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

}  // namespace

AVAssetReader::AVAssetReader(const AVURLAsset& asset, int outputSampleRate)
    : state_(std::make_unique<State>()), rate_(outputSampleRate) {
  // FFmpeg logs its complaints to standard error; the framework reports through its errors only.
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  const std::string& path = asset.URL()->path();
  // Check the file first so that a missing or unreadable file reports as the file error it is.
  if (::access(path.c_str(), F_OK) != 0) {
    throw CocoaError(CocoaError::fileReadNoSuchFile, "The file \"" + path + "\" couldn't be opened because there is no such file.");
  }
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    // Folders, devices and pipes are not media files; a pipe or device could also block forever.
    throw CocoaError(CocoaError::fileReadUnknown, "The file \"" + path + "\" couldn't be opened because it is not a regular file.");
  }
  if (::access(path.c_str(), R_OK) != 0) {
    throw CocoaError(CocoaError::fileReadNoPermission, "The file \"" + path + "\" couldn't be opened because you don't have permission to view it.");
  }

  // A file URL names a local file and nothing else: the "file:" prefix keeps FFmpeg from reading
  // protocol names out of the path, and the whitelist keeps any playlist inside the file from
  // reaching other protocols.
  AVDictionary* options = nullptr;
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  std::string url = "file:" + path;
  int err = avformat_open_input(&state_->format, url.c_str(), nullptr, &options);
  av_dict_free(&options);
  if (err < 0) {
    if (err == AVERROR(ENOENT)) throw CocoaError(CocoaError::fileReadNoSuchFile, describe(err));
    if (err == AVERROR(EACCES)) throw CocoaError(CocoaError::fileReadNoPermission, describe(err));
    if (err == AVERROR(EISDIR)) throw CocoaError(CocoaError::fileReadUnknown, describe(err));
    throw AVError(AVError::fileFormatNotRecognized, "Cannot open: " + describe(err));
  }
  if ((err = avformat_find_stream_info(state_->format, nullptr)) < 0) {
    throw AVError(AVError::fileFormatNotRecognized, "Cannot read stream info: " + describe(err));
  }
  const AVCodec* decoder = nullptr;
  state_->stream = av_find_best_stream(state_->format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
  if (state_->stream < 0 || decoder == nullptr) {
    throw AVError(AVError::fileFormatNotRecognized, "The file holds no audio track that can be decoded");
  }
  AVStream* stream = state_->format->streams[state_->stream];
  state_->codec = avcodec_alloc_context3(decoder);
  if (!state_->codec) throw AVError(AVError::unknown, "Out of memory");
  if ((err = avcodec_parameters_to_context(state_->codec, stream->codecpar)) < 0 ||
      (err = avcodec_open2(state_->codec, decoder, nullptr)) < 0) {
    throw AVError(AVError::fileFormatNotRecognized, "Cannot open the audio decoder: " + describe(err));
  }
  if (state_->codec->sample_rate <= 0 || state_->codec->ch_layout.nb_channels <= 0) {
    throw AVError(AVError::fileFormatNotRecognized, "The audio track has no sample rate or channels");
  }
  // Drop every other stream (cover art, video) at the demuxer.
  for (unsigned i = 0; i < state_->format->nb_streams; ++i) {
    if (static_cast<int>(i) != state_->stream) state_->format->streams[i]->discard = AVDISCARD_ALL;
  }

  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  // Zeroed: the copy first releases what the destination holds, and must find nothing there.
  AVChannelLayout in{};
  if (av_channel_layout_copy(&in, &state_->codec->ch_layout) < 0 || in.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_uninit(&in);
    av_channel_layout_default(&in, state_->codec->ch_layout.nb_channels);
  }
  err = swr_alloc_set_opts2(&state_->resampler, &mono, AV_SAMPLE_FMT_FLT, rate_, &in,
                            state_->codec->sample_fmt, state_->codec->sample_rate, 0, nullptr);
  av_channel_layout_uninit(&in);
  if (err < 0 || (err = swr_init(state_->resampler)) < 0) {
    throw AVError(AVError::unknown, "Cannot set up resampling: " + describe(err));
  }
  state_->packet = av_packet_alloc();
  state_->frame = av_frame_alloc();
  if (!state_->packet || !state_->frame) throw AVError(AVError::unknown, "Out of memory");
}

AVAssetReader::~AVAssetReader() = default;

CMTime AVAssetReader::duration() const {
  if (state_->format->duration == AV_NOPTS_VALUE || state_->format->duration < 0) return kCMTimeInvalid;
  return CMTimeMake(state_->format->duration, AV_TIME_BASE);
}

bool AVAssetReader::copyNextSampleBuffer(std::vector<float>& samples) {
  State& s = *state_;
  samples.clear();
  while (true) {
    if (!s.decoderDone) {
      int err = avcodec_receive_frame(s.codec, s.frame);
      if (err == 0) {
        int capacity = swr_get_out_samples(s.resampler, s.frame->nb_samples);
        if (capacity <= 0) continue;
        samples.resize(static_cast<size_t>(capacity));
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
        int n = swr_convert(s.resampler, out, capacity, const_cast<const uint8_t**>(s.frame->extended_data),
                            s.frame->nb_samples);
        av_frame_unref(s.frame);
        if (n < 0) throw AVError(AVError::decodeFailed, "Resampling failed: " + describe(n));
        samples.resize(static_cast<size_t>(n));
        s.samplesOut += n;
        if (n > 0) return true;
        continue;
      }
      if (err == AVERROR_EOF) {
        s.decoderDone = true;
        continue;
      }
      if (err != AVERROR(EAGAIN)) {
        // A frame the decoder cannot make sense of: skip it like a player would.
        continue;
      }
      if (s.inputDone) {
        s.decoderDone = true;
        continue;
      }
      err = av_read_frame(s.format, s.packet);
      if (err < 0) {
        s.inputDone = true;
        avcodec_send_packet(s.codec, nullptr);
        continue;
      }
      if (s.packet->stream_index == s.stream) {
        // Damaged packets are skipped; whether anything decoded at all is checked at the end.
        ++s.packetsIn;
        avcodec_send_packet(s.codec, s.packet);
      }
      av_packet_unref(s.packet);
      continue;
    }
    if (!s.flushed) {
      s.flushed = true;
      int capacity = swr_get_out_samples(s.resampler, 0);
      if (capacity > 0) {
        samples.resize(static_cast<size_t>(capacity));
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
        int n = swr_convert(s.resampler, out, capacity, nullptr, 0);
        samples.resize(n > 0 ? static_cast<size_t>(n) : 0);
        s.samplesOut += samples.size();
        if (!samples.empty()) return true;
      }
    }
    // A track with packets but no sound from any of them is damaged; one with no packets is
    // merely empty.
    if (s.samplesOut == 0 && s.packetsIn > 0) throw AVError(AVError::decodeFailed, "The audio track could not be decoded");
    return false;
  }
}

#include <algorithm>
#include <array>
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
  bool flushed = false;     // resampler's tail asked for
  bool pending = false;     // the resampler may hold more than the last buffer took
  bool mixDown = false;     // channels averaged here: a layout the resampler cannot mix
  std::vector<float> mono;  // a frame's average over its channels, with mixDown
  // The samples the resampler takes: it reads that many channels of that format from each frame.
  int channels = 0;
  AVSampleFormat sampleFormat = AV_SAMPLE_FMT_NONE;
  int inRate = 0;
  int outRate = 0;

  bool follow(const AVFrame& frame);
  int64_t samplesOut = 0;
  int64_t packetsIn = 0;

  int convert(std::vector<float>& samples, const uint8_t* const* in, int count);

  ~State() {
    av_frame_free(&frame);
    av_packet_free(&packet);
    swr_free(&resampler);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }
};

namespace {

// The rates audio is recorded at, with room on both sides: telephone speech at 8 kHz and below,
// DSD512 (22.5792 MHz, 24.576 MHz) above. A file that claims a rate outside is damaged or hostile,
// and the resampler's set-up alone grows with the ratio (gigabytes at 700 MHz).
constexpr int kLowestRate = 1000;
constexpr int kHighestRate = 24576000;
// One buffer never holds more than this, however long a frame's audio at the output rate: the
// resampler keeps the input it could not yet convert, and the next calls take the rest.
constexpr int kMostSamplesPerBuffer = 1 << 16;

std::string describe(int err) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, text, sizeof text);
  return text;
}

// The resampler's input pointers when there is no new input: valid, never read. As many as the
// resampler takes channels.
const uint8_t kNothing[8] = {};
const std::array<const uint8_t*, 64> kNoInput = [] {
  std::array<const uint8_t*, 64> pointers;
  pointers.fill(kNothing);
  return pointers;
}();

// One sample as a float in [-1, 1), whatever the decoder's format.
float sampleAt(const AVFrame& frame, AVSampleFormat format, int channels, int channel, int index) {
  const bool planar = av_sample_fmt_is_planar(format);
  const uint8_t* base = frame.extended_data[planar ? channel : 0];
  const size_t at = planar ? size_t(index) : size_t(index) * size_t(channels) + size_t(channel);
  switch (av_get_packed_sample_fmt(format)) {
    case AV_SAMPLE_FMT_U8: return (float(base[at]) - 128.0f) / 128.0f;
    case AV_SAMPLE_FMT_S16: return float(reinterpret_cast<const int16_t*>(base)[at]) / 32768.0f;
    case AV_SAMPLE_FMT_S32: return float(double(reinterpret_cast<const int32_t*>(base)[at]) / 2147483648.0);
    case AV_SAMPLE_FMT_S64: return float(double(reinterpret_cast<const int64_t*>(base)[at]) / 9223372036854775808.0);
    case AV_SAMPLE_FMT_FLT: return reinterpret_cast<const float*>(base)[at];
    case AV_SAMPLE_FMT_DBL: return float(reinterpret_cast<const double*>(base)[at]);
    default: return 0;
  }
}

// The mean of every channel: the downmix when nothing says which channel is which.
void averageChannels(const AVFrame& frame, AVSampleFormat format, int channels, std::vector<float>& out) {
  out.assign(size_t(frame.nb_samples), 0.0f);
  for (int c = 0; c < channels; ++c) {
    for (int i = 0; i < frame.nb_samples; ++i) out[size_t(i)] += sampleAt(frame, format, channels, c, i);
  }
  const float scale = 1.0f / float(channels);
  for (float& v : out) v *= scale;
}

// A resampler to mono float at `rate`; null when it cannot mix this input.
SwrContext* openResampler(const AVChannelLayout& in, AVSampleFormat format, int inRate, int rate) {
  AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
  SwrContext* resampler = nullptr;
  if (swr_alloc_set_opts2(&resampler, &mono, AV_SAMPLE_FMT_FLT, rate, const_cast<AVChannelLayout*>(&in), format,
                          inRate, 0, nullptr) < 0 ||
      swr_init(resampler) < 0) {
    swr_free(&resampler);
  }
  return resampler;
}

}  // namespace

// A stream may change its channels or sample format mid-way (chained Ogg streams, say): from then
// on its channels are averaged here, whatever they are, and the resampler takes mono. What the old
// resampler still held (a few milliseconds) is dropped. False when no resampler can be had.
bool AVAssetReader::State::follow(const AVFrame& frame) {
  if (!mixDown) {
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    swr_free(&resampler);
    resampler = openResampler(mono, AV_SAMPLE_FMT_FLT, inRate, outRate);
    if (!resampler) return false;
    mixDown = true;
    pending = false;
  }
  channels = frame.ch_layout.nb_channels;
  sampleFormat = AVSampleFormat(frame.format);
  return channels > 0;
}

// Resamples `count` new samples (none: what the resampler holds; a null `in`: its tail at the end)
// into at most one buffer's worth.
int AVAssetReader::State::convert(std::vector<float>& samples, const uint8_t* const* in, int count) {
  const int capacity = std::min(swr_get_out_samples(resampler, count), kMostSamplesPerBuffer);
  if (capacity <= 0) {
    samples.clear();
    pending = false;
    return 0;
  }
  samples.resize(static_cast<size_t>(capacity));
  uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
  const int n = swr_convert(resampler, out, capacity, const_cast<const uint8_t**>(in), count);
  if (n < 0) throw AVError(AVError::decodeFailed, "Resampling failed: " + describe(n));
  samples.resize(static_cast<size_t>(n));
  samplesOut += n;
  pending = n == capacity;
  return n;
}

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
  const int channels = state_->codec->ch_layout.nb_channels;
  const int inRate = state_->codec->sample_rate;
  if (inRate <= 0 || channels <= 0) {
    throw AVError(AVError::fileFormatNotRecognized, "The audio track has no sample rate or channels");
  }
  if (inRate < kLowestRate || inRate > kHighestRate) {
    throw AVError(AVError::fileFormatNotRecognized,
                  "The audio track's sample rate of " + std::to_string(inRate) + " Hz is not one audio is recorded at");
  }
  // Drop every other stream (cover art, video) at the demuxer.
  for (unsigned i = 0; i < state_->format->nb_streams; ++i) {
    if (static_cast<int>(i) != state_->stream) state_->format->streams[i]->discard = AVDISCARD_ALL;
  }

  state_->channels = channels;
  state_->inRate = inRate;
  state_->outRate = rate_;
  state_->sampleFormat = state_->codec->sample_fmt;
  // Zeroed: the copy first releases what the destination holds, and must find nothing there.
  AVChannelLayout in{};
  if (av_channel_layout_copy(&in, &state_->codec->ch_layout) < 0 || in.order == AV_CHANNEL_ORDER_UNSPEC) {
    av_channel_layout_uninit(&in);
    av_channel_layout_default(&in, channels);
  }
  // A count without a standard layout (9, 10, 32 channels and no mask), or a layout the resampler
  // cannot mix, is averaged here and resampled as mono.
  if (in.order != AV_CHANNEL_ORDER_UNSPEC) {
    state_->resampler = openResampler(in, state_->codec->sample_fmt, inRate, rate_);
  }
  av_channel_layout_uninit(&in);
  if (!state_->resampler) {
    state_->mixDown = true;
    AVChannelLayout mono = AV_CHANNEL_LAYOUT_MONO;
    state_->resampler = openResampler(mono, AV_SAMPLE_FMT_FLT, inRate, rate_);
    if (!state_->resampler) throw AVError(AVError::unknown, "Cannot set up resampling");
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
    // What one frame gave beyond a buffer comes out before the next frame goes in.
    if (s.pending && s.convert(samples, s.flushed ? nullptr : kNoInput.data(), 0) > 0) return true;
    if (s.flushed) break;
    if (!s.decoderDone) {
      int err = avcodec_receive_frame(s.codec, s.frame);
      if (err == 0) {
        if ((s.frame->ch_layout.nb_channels != s.channels || s.frame->format != s.sampleFormat) &&
            !s.follow(*s.frame)) {
          av_frame_unref(s.frame);
          if (!s.resampler) throw AVError(AVError::unknown, "Cannot set up resampling");
          continue;
        }
        int n = 0;
        if (s.mixDown) {
          averageChannels(*s.frame, s.sampleFormat, s.channels, s.mono);
          const uint8_t* in[1] = {reinterpret_cast<const uint8_t*>(s.mono.data())};
          n = s.convert(samples, in, s.frame->nb_samples);
        } else {
          n = s.convert(samples, s.frame->extended_data, s.frame->nb_samples);
        }
        av_frame_unref(s.frame);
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
    s.flushed = true;
    if (s.convert(samples, nullptr, 0) > 0) return true;
    break;
  }
  // A track with packets but no sound from any of them is damaged; one with no packets is
  // merely empty.
  if (s.samplesOut == 0 && s.packetsIn > 0) throw AVError(AVError::decodeFailed, "The audio track could not be decoded");
  return false;
}

// The peers and the quality side of the video scaler benchmark.
//   frame W H PHOTO OUT [INPUT]  writes an I420 frame of the photo (luma; chroma mid-grey), with
//                               INPUT as for quality (by default clean)
//   speed W H OW OH FRAMES PHOTO  libswscale lanczos and bicubic on that frame, I420 to I420:
//                               "name firstMs framesPerSecond" per line
//   quality W H OW OH INPUT PHOTO...  mean luma PSNR against each photo reduced to OW x OH by
//                               area averaging, the input reduced again to W x H and, for INPUT
//                               "h264-crfN" or "hevc-crfN", sent through libx264 or libx265 at
//                               that CRF as one key frame
//                               ("clean" sends it as it is): "name dB count"
//   video W H OW OH SECONDS KBPS PHOTO  a slow pan and zoom over the photo at 30 frames/s, each
//                               frame reduced to W x H and the clip encoded by libx264 at KBPS;
//                               every decoded frame upscaled and scored against its original:
//                               "name meanDb worstDb flicker" (flicker: the mean absolute change,
//                               from one frame to the next, of the difference from the original),
//                               then "codedFilters N FRAMES BLEND": how many frames ours took
//                               filters for coded frames for, alone or in a blend, and the mean
//                               place of its filters along the banks (0 clean, 1 lightly coded,
//                               2 heavily coded)
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

#include "codec_frames.hpp"
#include "luma_images.hpp"
#include "photo_quality.hpp"
#include "session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Peer {
  const char* name;
  int flags;
};
const Peer kPeers[] = {{"lanczos", SWS_LANCZOS | SWS_ACCURATE_RND}, {"bicubic", SWS_BICUBIC | SWS_ACCURATE_RND}};

std::vector<std::uint8_t> i420Of(const std::vector<std::uint8_t>& luma, int w, int h) {
  std::vector<std::uint8_t> frame(luma);
  frame.resize(std::size_t(w) * h + 2 * std::size_t((w + 1) / 2) * ((h + 1) / 2), 128);
  return frame;
}

// One scaler for a run of frames of one size, as a player keeps its session.
class Upscalers {
 public:
  Upscalers(int w, int h, int ow, int oh, float factor)
      : w_(w), h_(h), ow_(ow), oh_(oh), session_(w, h, ow, oh, factor),
        chroma_(std::size_t((w + 1) / 2) * ((h + 1) / 2) * 2, 128),
        chromaOut_(std::size_t((ow + 1) / 2) * ((oh + 1) / 2) * 2),
        peers_{{w, h, ow, oh, kPeers[0].flags}, {w, h, ow, oh, kPeers[1].flags}} {}

  std::vector<std::uint8_t> ours(const std::vector<std::uint8_t>& in) {
    const int cw = (w_ + 1) / 2, ch = (h_ + 1) / 2, ocw = (ow_ + 1) / 2, och = (oh_ + 1) / 2;
    std::vector<std::uint8_t> out(std::size_t(ow_) * oh_);
    session_.scale({in.data(), w_, w_, h_}, {chroma_.data(), 2 * cw, cw, ch}, {out.data(), ow_, ow_, oh_},
                   {chromaOut_.data(), 2 * ocw, ocw, och});
    return out;
  }
  float filterBlend() const { return session_.filterBlend(); }
  std::vector<std::uint8_t> peer(int p, const std::vector<std::uint8_t>& in) const { return peers_[p](in); }

 private:
  int w_, h_, ow_, oh_;
  SuperResolutionSession session_;
  std::vector<std::uint8_t> chroma_, chromaOut_;
  vt::tools::SwscalePeer peers_[2];
};

float factorOf(int w, int ow) {
  return float(ow) / float(w) > 1.75f ? (float(ow) / float(w) > 3 ? 4.0f : 2.0f) : 1.5f;
}

int speed(int w, int h, int ow, int oh, int frames, const std::string& photo) {
  const vt::tools::LumaImage picture = vt::tools::centreFrame(vt::tools::loadLuma(photo), w, h);
  const std::vector<std::uint8_t> frame = i420Of(vt::tools::toBytes(picture), w, h);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2, ocw = (ow + 1) / 2, och = (oh + 1) / 2;
  std::vector<std::uint8_t> out(std::size_t(ow) * oh + 2 * std::size_t(ocw) * och);
  const std::uint8_t* src[4] = {frame.data(), frame.data() + w * h, frame.data() + w * h + cw * ch};
  const int srcStride[4] = {w, cw, cw};
  std::uint8_t* dst[4] = {out.data(), out.data() + ow * oh, out.data() + ow * oh + ocw * och};
  const int dstStride[4] = {ow, ocw, ocw};
  for (const Peer& peer : kPeers) {
    const Clock::time_point start = Clock::now();
    SwsContext* context =
        sws_getContext(w, h, AV_PIX_FMT_YUV420P, ow, oh, AV_PIX_FMT_YUV420P, peer.flags, nullptr, nullptr, nullptr);
    sws_scale(context, src, srcStride, 0, h, dst, dstStride);
    const double first = msSince(start);
    const Clock::time_point warm = Clock::now();
    for (int i = 0; i < frames; ++i) sws_scale(context, src, srcStride, 0, h, dst, dstStride);
    const double perSecond = frames / (msSince(warm) / 1000);
    sws_freeContext(context);
    std::printf("%s %.2f %.1f\n", peer.name, first, perSecond);
  }
  return 0;
}

int quality(int w, int h, int ow, int oh, const std::string& input, const std::vector<std::string>& photos) {
  const vt::tools::QualitySet set({w, h, ow, oh, input}, photos);
  Upscalers upscalers(w, h, ow, oh, factorOf(w, ow));
  const double ours = set.meanDb([&](const std::vector<std::uint8_t>& in) { return upscalers.ours(in); });
  std::printf("ours %.3f %d\n", ours, set.count());
  std::printf("%s %.3f %d\n", kPeers[0].name, set.lanczosDb(), set.count());
  std::printf("%s %.3f %d\n", kPeers[1].name, set.bicubicDb(), set.count());
  return 0;
}

// The originals of a clip: a cut of 85% of the photo's largest OW:OH area, panning from 40% to
// 60% of the free width and zooming in by 15% over the clip.
std::vector<std::vector<std::uint8_t>> panAndZoom(const vt::tools::LumaImage& photo, int ow, int oh, int frames) {
  const double aspect = double(ow) / oh;
  const double largest = std::min(double(photo.width), photo.height * aspect) * 0.85;
  std::vector<std::vector<std::uint8_t>> originals;
  for (int t = 0; t < frames; ++t) {
    const double s = frames > 1 ? double(t) / (frames - 1) : 0;
    const double cw = largest / (1 + 0.15 * s), ch = cw / aspect;
    const double x0 = (photo.width - cw) * (0.4 + 0.2 * s), y0 = (photo.height - ch) * 0.5;
    originals.push_back(vt::tools::toBytes(vt::tools::areaAverage(photo, x0, y0, cw, ch, ow, oh)));
  }
  return originals;
}

int video(int w, int h, int ow, int oh, double seconds, int kbps, const std::string& path) {
  const int frames = int(std::lround(seconds * 30));
  const std::vector<std::vector<std::uint8_t>> originals = panAndZoom(vt::tools::loadLuma(path), ow, oh, frames);
  std::vector<std::vector<std::uint8_t>> inputs;
  for (const std::vector<std::uint8_t>& original : originals) {
    inputs.push_back(vt::tools::toBytes(vt::tools::areaAverage(vt::tools::fromBytes(original, ow, oh), w, h)));
  }
  vt::tools::CodecSettings settings;
  settings.bitrateKbps = kbps;
  settings.preset = "medium";
  const std::vector<std::vector<std::uint8_t>> decoded = vt::tools::throughCodec(inputs, w, h, settings);

  Upscalers upscalers(w, h, ow, oh, factorOf(w, ow));
  struct Score {
    const char* name;
    double sum = 0, worst = 1e9, flicker = 0;
    std::vector<int> lastDifference = {};
  } scores[3] = {{"ours"}, {kPeers[0].name}, {kPeers[1].name}};
  int codedFrames = 0;
  double blend = 0;
  for (int t = 0; t < frames; ++t) {
    const std::vector<std::uint8_t>& truth = originals[std::size_t(t)];
    for (int k = 0; k < 3; ++k) {
      const std::vector<std::uint8_t> out = k == 0 ? upscalers.ours(decoded[std::size_t(t)])
                                                   : upscalers.peer(k - 1, decoded[std::size_t(t)]);
      if (k == 0) {
        codedFrames += upscalers.filterBlend() > 0;
        blend += upscalers.filterBlend();
      }
      Score& score = scores[k];
      const double db = vt::tools::psnrOf(vt::tools::meanSquareError(out, truth));
      score.sum += db;
      score.worst = std::min(score.worst, db);
      std::vector<int> difference(out.size());
      double change = 0;
      for (std::size_t i = 0; i < out.size(); ++i) {
        difference[i] = int(out[i]) - int(truth[i]);
        if (t > 0) change += std::abs(difference[i] - score.lastDifference[i]);
      }
      if (t > 0) score.flicker += change / double(out.size());
      score.lastDifference = std::move(difference);
    }
  }
  for (const Score& score : scores) {
    std::printf("%s %.3f %.3f %.4f\n", score.name, score.sum / frames, score.worst, score.flicker / std::max(frames - 1, 1));
  }
  std::printf("codedFilters %d %d %.3f\n", codedFrames, frames, blend / frames);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "frame" && (argc == 6 || argc == 7)) {
      const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
      const vt::tools::LumaImage picture = vt::tools::centreFrame(vt::tools::loadLuma(argv[4]), w, h);
      const std::vector<std::uint8_t> frame =
          i420Of(vt::tools::inputAs(argc == 7 ? argv[6] : "clean", vt::tools::toBytes(picture), w, h), w, h);
      std::ofstream(argv[5], std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
      return 0;
    }
    if (mode == "speed" && argc == 8) {
      return speed(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                   argv[7]);
    }
    if (mode == "quality" && argc >= 8) {
      return quality(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), argv[6],
                     std::vector<std::string>(argv + 7, argv + argc));
    }
    if (mode == "video" && argc == 9) {
      return video(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atof(argv[6]),
                   std::atoi(argv[7]), argv[8]);
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "video_scaler_bench: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: video_scaler_bench frame|speed|quality|video ...\n");
  return 2;
}

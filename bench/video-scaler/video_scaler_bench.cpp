// The peers and the quality side of the video scaler benchmark.
//   frame W H PHOTO OUT         writes an I420 frame of the photo (luma; chroma mid-grey)
//   speed W H OW OH FRAMES PHOTO  libswscale lanczos and bicubic on that frame, I420 to I420:
//                               "name firstMs framesPerSecond" per line
//   quality W H OW OH PHOTO...  mean luma PSNR against each photo reduced to OW x OH by area
//                               averaging, the input reduced again to W x H: "name dB count"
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

#include "luma_images.hpp"
#include "session.hpp"

namespace {

using Clock = std::chrono::steady_clock;
double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

struct Peer {
  const char* name;
  int flags;
};
const Peer kPeers[] = {{"lanczos", SWS_LANCZOS | SWS_ACCURATE_RND}, {"bicubic", SWS_BICUBIC | SWS_ACCURATE_RND}};

// The photo's centre cut to the frame's aspect, reduced by area averaging to the frame size.
vt::tools::LumaImage frameOf(const vt::tools::LumaImage& photo, int width, int height) {
  int cw = photo.width, ch = int(std::lround(double(photo.width) * height / width));
  if (ch > photo.height) {
    ch = photo.height;
    cw = int(std::lround(double(photo.height) * width / height));
  }
  vt::tools::LumaImage cut{cw, ch, {}};
  const int x0 = (photo.width - cw) / 2, y0 = (photo.height - ch) / 2;
  for (int y = 0; y < ch; ++y) {
    const float* row = &photo.pixels[std::size_t(y0 + y) * photo.width + x0];
    cut.pixels.insert(cut.pixels.end(), row, row + cw);
  }
  return vt::tools::areaAverage(cut, width, height);
}

std::vector<std::uint8_t> i420Of(const std::vector<std::uint8_t>& luma, int w, int h) {
  std::vector<std::uint8_t> frame(luma);
  frame.resize(std::size_t(w) * h + 2 * std::size_t((w + 1) / 2) * ((h + 1) / 2), 128);
  return frame;
}

std::vector<std::uint8_t> swscaleLuma(const std::vector<std::uint8_t>& in, int w, int h, int ow, int oh, int flags) {
  SwsContext* context = sws_getContext(w, h, AV_PIX_FMT_GRAY8, ow, oh, AV_PIX_FMT_GRAY8, flags, nullptr, nullptr, nullptr);
  std::vector<std::uint8_t> out(std::size_t(ow) * oh);
  const std::uint8_t* src[4] = {in.data()};
  const int srcStride[4] = {w};
  std::uint8_t* dst[4] = {out.data()};
  const int dstStride[4] = {ow};
  sws_scale(context, src, srcStride, 0, h, dst, dstStride);
  sws_freeContext(context);
  return out;
}

std::vector<std::uint8_t> oursLuma(const std::vector<std::uint8_t>& in, int w, int h, int ow, int oh, float factor) {
  SuperResolutionSession session(w, h, ow, oh, factor);
  const int cw = (w + 1) / 2, ch = (h + 1) / 2, ocw = (ow + 1) / 2, och = (oh + 1) / 2;
  std::vector<std::uint8_t> chroma(std::size_t(cw) * ch * 2, 128), chromaOut(std::size_t(ocw) * och * 2);
  std::vector<std::uint8_t> out(std::size_t(ow) * oh);
  session.scale({in.data(), w, w, h}, {chroma.data(), 2 * cw, cw, ch}, {out.data(), ow, ow, oh},
                {chromaOut.data(), 2 * ocw, ocw, och});
  return out;
}

double mse(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += (double(a[i]) - b[i]) * (double(a[i]) - b[i]);
  return sum / double(a.size());
}

double psnr(double meanSquare) { return 10 * std::log10(255.0 * 255.0 / std::max(meanSquare, 1e-10)); }

int speed(int w, int h, int ow, int oh, int frames, const std::string& photo) {
  const std::vector<std::uint8_t> frame = i420Of(vt::tools::toBytes(frameOf(vt::tools::loadLuma(photo), w, h)), w, h);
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

int quality(int w, int h, int ow, int oh, const std::vector<std::string>& photos) {
  const float factor = float(ow) / float(w) > 1.75f ? (float(ow) / float(w) > 3 ? 4.0f : 2.0f) : 1.5f;
  double ours = 0, theirs[2] = {0, 0};
  int count = 0;
  for (const std::string& path : photos) {
    const vt::tools::LumaImage photo = vt::tools::loadLuma(path);
    if (photo.width < ow || photo.height < oh) continue;  // an original must not be upscaled itself
    const vt::tools::LumaImage original = frameOf(photo, ow, oh);
    const std::vector<std::uint8_t> truth = vt::tools::toBytes(original);
    const std::vector<std::uint8_t> input = vt::tools::toBytes(vt::tools::areaAverage(original, w, h));
    ours += psnr(mse(oursLuma(input, w, h, ow, oh, factor), truth));
    for (int p = 0; p < 2; ++p) theirs[p] += psnr(mse(swscaleLuma(input, w, h, ow, oh, kPeers[p].flags), truth));
    ++count;
  }
  if (count == 0) throw std::runtime_error("no photo large enough");
  std::printf("ours %.3f %d\n", ours / count, count);
  for (int p = 0; p < 2; ++p) std::printf("%s %.3f %d\n", kPeers[p].name, theirs[p] / count, count);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "frame" && argc == 6) {
      const int w = std::atoi(argv[2]), h = std::atoi(argv[3]);
      const std::vector<std::uint8_t> frame = i420Of(vt::tools::toBytes(frameOf(vt::tools::loadLuma(argv[4]), w, h)), w, h);
      std::ofstream(argv[5], std::ios::binary).write(reinterpret_cast<const char*>(frame.data()), std::streamsize(frame.size()));
      return 0;
    }
    if (mode == "speed" && argc == 8) {
      return speed(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                   argv[7]);
    }
    if (mode == "quality" && argc >= 7) {
      return quality(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]),
                     std::vector<std::string>(argv + 6, argv + argc));
    }
  } catch (const std::exception& error) {
    std::fprintf(stderr, "video_scaler_bench: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "usage: video_scaler_bench frame|speed|quality ...\n");
  return 2;
}

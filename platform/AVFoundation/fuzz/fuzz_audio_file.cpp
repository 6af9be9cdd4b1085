// The song map's input: any bytes as an audio file, opened and decoded by the reader the analysis
// uses (our code around FFmpeg). The file is a memfd, named by its /proc path, so that nothing is
// left on disk whatever happens to the fuzzer.
#include <AVFoundation/AVFoundation.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

// A short file can stand for hours of audio; this much shows how the reader handles it.
constexpr std::size_t kSamplesRead = 1 << 22;

int File() {
  static const int fd = memfd_create("fuzz-audio", MFD_CLOEXEC);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const int fd = File();
  if (fd < 0 || ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) __builtin_trap();
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  try {
    AVURLAsset asset(NSURL::fileURLWithPath(path), nullptr);
    AVAssetReader reader(asset, 44100);
    (void)reader.duration();
    std::vector<float> samples;
    std::size_t read = 0;
    while (read < kSamplesRead && reader.copyNextSampleBuffer(samples)) {
      if (samples.empty() || samples.size() > (1 << 16)) __builtin_trap();
      read += samples.size();
    }
  } catch (const AVError&) {
  } catch (const CocoaError&) {
  }
  return 0;
}

// Decoding alone, through the same reader the analysis uses: the floor under the analysis time.
#include <chrono>
#include <cstdio>

#include "AVFoundation/AVFoundation.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: song_map_decode_bench <file>\n");
    return 2;
  }
  try {
    // Built before the clock starts, so creating the asset is not part of the time, while
    // constructing the reader is.
    auto asset = std::make_shared<const AVURLAsset>(NSURL::fileURLWithPath(argv[1]), nullptr);
    auto start = std::chrono::steady_clock::now();
    AVAssetReader reader(*asset, 44100);
    std::vector<float> samples;
    // Adds up the size of the vector after each successful copy; the loop ends at the first call
    // that returns false.
    long long total = 0;
    while (reader.copyNextSampleBuffer(samples)) total += static_cast<long long>(samples.size());
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%lld samples in %.3f s\n", total, seconds);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "decoding failed: %s\n", e.what());
    return 1;
  }
  return 0;
}

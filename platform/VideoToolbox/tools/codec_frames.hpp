// Frames through a real video codec and back, as a player receives them: the trainer learns from
// them, the benchmark and the quality test measure on them. Luma only; chroma is sent neutral.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vt::tools {

struct CodecSettings {
  // An FFmpeg encoder: "libx264", "libx265", "libsvtav1".
  std::string encoder = "libx264";
  // Constant quality, unless bitrateKbps is set (then a streaming bitrate with a VBV buffer).
  int crf = 23;
  int bitrateKbps = 0;
  // The encoder's speed preset ("medium" for x264 and x265, a number for SVT-AV1); empty for its
  // default.
  std::string preset;
  // Frames between key frames; 0 for the encoder's default.
  int keyInterval = 0;
};

// Encodes the luma planes (width x height each, in display order) as one stream and decodes it
// again; returns the decoded planes in display order. Odd sides are padded for the encoder and
// cut off again. Throws std::runtime_error when the codec is missing or fails.
std::vector<std::vector<std::uint8_t>> throughCodec(const std::vector<std::vector<std::uint8_t>>& frames, int width,
                                                    int height, const CodecSettings& settings);

}  // namespace vt::tools

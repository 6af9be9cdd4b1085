// The reader on audio files that lie: rates no recording has, channel counts without a layout,
// frames whose audio at the output rate is far longer than the file. Files are made here, byte by
// byte.
#include <AVFoundation/AVFoundation.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "test/fixtures/scratch_folder.hpp"

namespace {

using Bytes = std::vector<uint8_t>;

void putLE(Bytes& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(uint8_t(value >> (8 * i)));
}

// A PCM WAV without a channel mask: channel c of every frame holds levels[c] (16 bits).
Bytes Wav(uint32_t rate, const std::vector<int16_t>& levels, uint32_t frames) {
  const uint32_t channels = uint32_t(levels.size());
  Bytes data;
  for (uint32_t f = 0; f < frames; ++f)
    for (int16_t level : levels) putLE(data, uint16_t(level), 2);
  Bytes out = {'R', 'I', 'F', 'F'};
  putLE(out, 4 + 8 + 16 + 8 + data.size(), 4);
  out.insert(out.end(), {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
  putLE(out, 16, 4);
  putLE(out, 1, 2);  // PCM
  putLE(out, channels, 2);
  putLE(out, rate, 4);
  putLE(out, uint64_t(rate) * channels * 2, 4);
  putLE(out, channels * 2, 2);
  putLE(out, 16, 2);
  out.insert(out.end(), {'d', 'a', 't', 'a'});
  putLE(out, data.size(), 4);
  out.insert(out.end(), data.begin(), data.end());
  return out;
}

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

class Bits {
 public:
  void put(uint64_t value, int bits) {
    for (int i = bits - 1; i >= 0; --i) {
      if (used_ % 8 == 0) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_.back() |= uint8_t(0x80 >> (used_ % 8));
      ++used_;
    }
  }
  Bytes& bytes() { return bytes_; }

 private:
  Bytes bytes_;
  size_t used_ = 0;
};

uint8_t Crc8(const Bytes& bytes, size_t from) {
  uint8_t crc = 0;
  for (size_t i = from; i < bytes.size(); ++i) {
    crc ^= bytes[i];
    for (int b = 0; b < 8; ++b) crc = uint8_t((crc & 0x80) ? (crc << 1) ^ 0x07 : crc << 1);
  }
  return crc;
}

uint16_t Crc16(const Bytes& bytes, size_t from) {
  uint16_t crc = 0;
  for (size_t i = from; i < bytes.size(); ++i) {
    crc ^= uint16_t(bytes[i] << 8);
    for (int b = 0; b < 8; ++b) crc = uint16_t((crc & 0x8000) ? (crc << 1) ^ 0x8005 : crc << 1);
  }
  return crc;
}

// A mono 16-bit FLAC at `rate` whose frames each hold `blockSize` samples of one constant level:
// a few bytes a frame, whatever the frame's length in time.
Bytes Flac(uint32_t rate, uint32_t blockSize, int frames, int16_t level) {
  Bits header;
  for (char c : std::string("fLaC")) header.put(uint8_t(c), 8);
  header.put(1, 1);  // last metadata block
  header.put(0, 7);  // STREAMINFO
  header.put(34, 24);
  header.put(blockSize, 16);
  header.put(blockSize, 16);
  header.put(0, 24);
  header.put(0, 24);
  header.put(rate, 20);
  header.put(0, 3);   // one channel
  header.put(15, 5);  // 16 bits
  header.put(uint64_t(blockSize) * frames, 36);
  for (int i = 0; i < 16; ++i) header.put(0, 8);  // no MD5
  Bytes out = header.bytes();
  for (int f = 0; f < frames; ++f) {
    if (f > 127) throw std::invalid_argument("frame numbers above 127 take more than one byte");
    const size_t start = out.size();
    Bits frame;
    frame.put(0xFFF8, 16);  // sync, fixed block size
    frame.put(0x7, 4);      // block size in 16 bits after the number
    frame.put(0x0, 4);      // rate from STREAMINFO
    frame.put(0x0, 4);      // mono
    frame.put(0x4, 3);      // 16 bits
    frame.put(0, 1);
    frame.put(uint32_t(f), 8);
    frame.put(blockSize - 1, 16);
    out.insert(out.end(), frame.bytes().begin(), frame.bytes().end());
    out.push_back(Crc8(out, start));
    out.push_back(0x00);  // CONSTANT subframe
    out.push_back(uint8_t(uint16_t(level) >> 8));
    out.push_back(uint8_t(level));
    const uint16_t crc = Crc16(out, start);
    out.push_back(uint8_t(crc >> 8));
    out.push_back(uint8_t(crc));
  }
  return out;
}

class HostileAudio : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<vantrel::test::ScratchFolder>("vantrel-avfoundation");
    dir_ = folder_->path();
  }
  void TearDown() override { folder_.reset(); }

  AVURLAsset Write(const std::string& name, const Bytes& bytes) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    return AVURLAsset(NSURL::fileURLWithPath(path), nullptr);
  }

  struct Decoded {
    size_t samples = 0;
    size_t largestBuffer = 0;
    double sum = 0;
  };
  static Decoded Decode(const AVURLAsset& asset) {
    AVAssetReader reader(asset, 44100);
    Decoded out;
    std::vector<float> buffer;
    while (reader.copyNextSampleBuffer(buffer)) {
      out.samples += buffer.size();
      out.largestBuffer = std::max(out.largestBuffer, buffer.size());
      for (float v : buffer) out.sum += v;
    }
    return out;
  }

  // A second of a sine in Ogg Vorbis, made by ffmpeg (a dependency of the build's demos).
  Bytes Vorbis(int channels) {
    const std::string path = dir_ + "/part.ogg";
    const std::string command = "ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=1:sample_rate=44100 -ac " +
                                std::to_string(channels) + " -c:a libvorbis '" + path + "'";
    if (std::system(command.c_str()) != 0) throw std::runtime_error("ffmpeg failed: " + command);
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  std::unique_ptr<vantrel::test::ScratchFolder> folder_;
  std::string dir_;
};

TEST_F(HostileAudio, RatesNoRecordingHasFailAtOnce) {
  const struct {
    const char* name;
    Bytes bytes;
    const char* rate;
  } cases[] = {
      {"one-hertz.flac", Flac(1, 4096, 4, 1000), "1 Hz"},
      {"999-hertz.wav", Wav(999, {1000}, 100), "999 Hz"},
      {"700-megahertz.wav", Wav(700000000, {1000}, 4410), "700000000 Hz"},
      {"one-gigahertz.wav", Wav(1000000000, {1000}, 4410), "1000000000 Hz"},
  };
  for (const auto& c : cases) {
    try {
      AVAssetReader reader(Write(c.name, c.bytes), 44100);
      ADD_FAILURE() << c.name << " was opened";
    } catch (const AVError& error) {
      EXPECT_EQ(error.code(), AVError::fileFormatNotRecognized) << c.name;
      EXPECT_NE(std::string(error.what()).find(c.rate), std::string::npos) << c.name << ": " << error.what();
    }
  }
}

TEST_F(HostileAudio, LongFramesComeOutInBoundedBuffers) {
  // At 1 kHz each frame is 65.5 s, 2.9 million samples at the output rate.
  const int frames = 3;
  const Decoded decoded = Decode(Write("slow.flac", Flac(1000, 65535, frames, 16384)));
  const double expected = 65535.0 * frames * 44.1;
  EXPECT_NEAR(double(decoded.samples), expected, expected * 0.001);
  EXPECT_LE(decoded.largestBuffer, 65536u);
  EXPECT_NEAR(decoded.sum / double(decoded.samples), 0.5, 0.001);
}

TEST_F(HostileAudio, AnyChannelCountDownmixesToTheMean) {
  // Counts without a standard layout, and without a mask to give one; 70 is more than the
  // resampler mixes.
  for (int channels : {9, 10, 32, 70}) {
    std::vector<int16_t> levels;
    double mean = 0;
    for (int c = 0; c < channels; ++c) {
      levels.push_back(int16_t(c % 2 ? 8192 : 16384));
      mean += levels.back() / 32768.0 / channels;
    }
    const Decoded decoded = Decode(Write(std::to_string(channels) + ".wav", Wav(44100, levels, 44100)));
    EXPECT_NEAR(double(decoded.samples), 44100, 100) << channels << " channels";
    EXPECT_NEAR(decoded.sum / double(decoded.samples), mean, 0.01) << channels << " channels";
  }
}

TEST_F(HostileAudio, AStreamThatChangesItsChannelsMidwayIsFollowed) {
  // Chained Ogg streams: stereo then mono crashed the reader, whose resampler read two channels
  // from the mono frames.
  const Bytes stereo = Vorbis(2), mono = Vorbis(1);
  const struct {
    const char* name;
    const Bytes& first;
    const Bytes& second;
  } cases[] = {{"stereo-mono.ogg", stereo, mono}, {"mono-stereo.ogg", mono, stereo}};
  for (const auto& c : cases) {
    const Decoded decoded = Decode(Write(c.name, c.first + c.second));
    EXPECT_NEAR(double(decoded.samples), 2 * 44100, 4410) << c.name;
  }
}

}  // namespace

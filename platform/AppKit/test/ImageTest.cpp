/*
 * Writes image files into a scratch folder, loads them through NSImage and checks which give an
 * image and which give nil. The bytes come from stb_image_write encoding a small picture, or from
 * a header laid out by hand, and sizes are then overwritten in place to make a file claim more
 * than it holds. The ImageFiles fixture turns the bytes into a file and hands its path to the
 * public initializer, so no test calls a decoder directly. Several refused files are paired with
 * an accepted one built the same way, so that only the difference between them can explain the
 * refusal.
 */
#include <AppKit/AppKit.h>
#include <AppKit/TestControl.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include "test/fixtures/scratch_folder.hpp"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// stb_image_write may hand over its output in several pieces, so each call appends to the Bytes
// behind `context` and the pieces must not replace one another.
void Collect(void* context, void* data, int size) {
  auto* bytes = static_cast<Bytes*>(context);
  bytes->insert(bytes->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
}

// A picture with some detail, so that compressed formats have data to lose.
std::vector<unsigned char> Pixels(int width, int height) {
  std::vector<unsigned char> pixels(size_t(width) * height * 3);
  // Only the low byte of the shifted product is kept, so neighbours differ widely but every run
  // gives the same picture: i = 0, 1, 2 give 0, 221, 187.
  for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<unsigned char>((i * 7919) >> 3);
  return pixels;
}

Bytes Png(int width, int height) {
  Bytes out;
  stbi_write_png_to_func(Collect, &out, width, height, 3, Pixels(width, height).data(), width * 3);
  return out;
}

// A format name that matches none of the branches leaves the result empty, which is why the caller
// asserts that it is not.
Bytes Written(const char* format, int width, int height) {
  Bytes out;
  const std::vector<unsigned char> pixels = Pixels(width, height);
  const std::string f = format;
  if (f == "png") stbi_write_png_to_func(Collect, &out, width, height, 3, pixels.data(), width * 3);
  if (f == "jpeg") stbi_write_jpg_to_func(Collect, &out, width, height, 3, pixels.data(), 90);
  if (f == "bmp") stbi_write_bmp_to_func(Collect, &out, width, height, 3, pixels.data());
  if (f == "tga") stbi_write_tga_to_func(Collect, &out, width, height, 3, pixels.data());
  if (f == "hdr") {
    std::vector<float> light(pixels.begin(), pixels.end());
    stbi_write_hdr_to_func(Collect, &out, width, height, 3, light.data());
  }
  return out;
}

Bytes Text(const std::string& text) { return Bytes(text.begin(), text.end()); }

Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Overwrites bytes and never grows the vector, so it must already reach `at + size`. 8192 (0x2000)
// in two bytes becomes 00 20 little-endian and 20 00 big-endian.
void Put(Bytes& bytes, size_t at, uint64_t value, int size, bool bigEndian) {
  for (int i = 0; i < size; ++i) bytes[at + i] = static_cast<unsigned char>(value >> (8 * (bigEndian ? size - 1 - i : i)));
}

// Headers of an 8192x8192 picture in each format, with a few bytes of data after them.
Bytes HugeBmp() {
  Bytes bmp = Written("bmp", 1, 1);
  Put(bmp, 18, 8192, 4, false);
  Put(bmp, 22, 8192, 4, false);
  // The headers take 14 + 40 = 54 bytes, so 16 bytes of pixel data remain where the claimed size
  // needs 8192 * 3 * 8192 = 201326592.
  bmp.resize(54 + 16);
  return bmp;
}

Bytes HugeTga() {
  Bytes tga(18, 0);
  tga[2] = 2;  // uncompressed true colour
  Put(tga, 12, 8192, 2, false);
  Put(tga, 14, 8192, 2, false);
  tga[16] = 24;
  return tga + Bytes(16, 0x80);
}

Bytes HugeJpeg() {
  // A whole 8x8 JPEG's headers with the frame's size changed, and the start of its scan.
  Bytes jpeg = Written("jpeg", 8, 8);
  // The bound keeps the last byte written, i + 8, inside the file. After the frame marker come two
  // bytes of length and one of precision, so height is at i + 5 and width at i + 7.
  for (size_t i = 0; i + 8 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xc0) {
      Put(jpeg, i + 5, 8192, 2, true);
      Put(jpeg, i + 7, 8192, 2, true);
    }
    if (jpeg[i] == 0xff && jpeg[i + 1] == 0xda) {
      // Keeps the two marker bytes, the 12-byte scan header and 8 bytes of coded data. The search
      // must stop here, as what follows is coded data and not headers.
      jpeg.resize(i + 2 + 12 + 8);
      break;
    }
  }
  return jpeg;
}

Bytes HugePsd() {
  Bytes psd = Text("8BPS") + Bytes(22, 0);
  Put(psd, 4, 1, 2, true);     // version
  Put(psd, 12, 3, 2, true);    // channels
  Put(psd, 14, 8192, 4, true);  // height
  Put(psd, 18, 8192, 4, true);  // width
  Put(psd, 22, 8, 2, true);    // depth
  Put(psd, 24, 3, 2, true);    // RGB
  return psd + Bytes(4 + 4 + 4 + 2, 0) + Bytes(16, 0x80);  // no mode data, resources, layers; raw
}

Bytes HugeGif() {
  Bytes gif = Text("GIF89a") + Bytes(7, 0);
  Put(gif, 6, 8192, 2, false);
  Put(gif, 8, 8192, 2, false);
  gif[10] = 0x80;  // a global table of two colours
  // The 13 header bytes and 6 table bytes put the image descriptor at 19, hence the offsets below;
  // the frame must claim the same size as the screen.
  gif = gif + Bytes{0, 0, 0, 255, 255, 255} + Bytes{0x2c, 0, 0, 0, 0} + Bytes(5, 0);
  Put(gif, 19 + 5, 8192, 2, false);
  Put(gif, 19 + 7, 8192, 2, false);
  return gif + Bytes{2, 3, 0x84, 0x8f, 0x01};  // LZW: minimum code size, then a block of three bytes
}

// A whole 1x1 GIF, smaller than stb_image's first read.
const Bytes kTinyGif = {0x47, 0x49, 0x46, 0x38, 0x39, 0x61, 0x01, 0x00, 0x01, 0x00, 0x80, 0x00, 0x00, 0xff, 0xff,
                        0xff, 0x00, 0x00, 0x00, 0x21, 0xf9, 0x04, 0x01, 0x00, 0x00, 0x00, 0x00, 0x2c, 0x00, 0x00,
                        0x00, 0x00, 0x01, 0x00, 0x01, 0x00, 0x00, 0x02, 0x02, 0x44, 0x01, 0x00, 0x3b};

uint32_t Crc(const Bytes& bytes, size_t from) { return uint32_t(crc32(0, bytes.data() + from, uInt(bytes.size() - from))); }

// A 1x1 greyscale PNG whose image data inflates to `inflated` bytes of zeros.
Bytes PngInflatingTo(size_t inflated) {
  Bytes png = Png(1, 1);
  // An IHDR chunk is 4 bytes of length, 4 of type, 13 of data and 4 of checksum, 25 in all. Its
  // checksum covers type and data, so it is computed again once the colour type has changed.
  png.resize(8 + 25);  // signature and IHDR
  png[8 + 8 + 9] = 0;  // greyscale, one byte a pixel
  Put(png, 8 + 8 + 13, Crc(Bytes(png.begin() + 12, png.begin() + 8 + 8 + 13), 0), 4, true);
  z_stream z{};
  deflateInit(&z, 9);
  std::vector<unsigned char> zeros(1 << 20, 0), out(1 << 20);
  Bytes data;
  // Feeds the zeros in pieces of at most 1 MiB, so 16 MiB takes 16 passes and 2 bytes take one.
  // The pass that brings `left` to 0 also finishes the stream.
  for (size_t left = inflated; left > 0 || z.avail_in > 0;) {
    const size_t take = std::min(left, zeros.size());
    z.next_in = zeros.data();
    z.avail_in = uInt(take);
    left -= take;
    // A full output buffer may mean that deflate has more to give, so it is called again until it
    // leaves room.
    do {
      z.next_out = out.data();
      z.avail_out = uInt(out.size());
      deflate(&z, left == 0 ? Z_FINISH : Z_NO_FLUSH);
      data.insert(data.end(), out.begin(), out.begin() + (out.size() - z.avail_out));
    } while (z.avail_out == 0);
    if (left == 0) break;
  }
  deflateEnd(&z);
  Bytes idat(4, 0);
  // The chunk length counts the data alone, while the checksum below covers the type as well, so
  // it starts at byte 4 and stops before its own four bytes.
  Put(idat, 0, data.size(), 4, true);
  idat = idat + Text("IDAT") + data;
  idat = idat + Bytes(4, 0);
  Put(idat, idat.size() - 4, Crc(Bytes(idat.begin() + 4, idat.end() - 4), 0), 4, true);
  Bytes iend = {0, 0, 0, 0, 'I', 'E', 'N', 'D', 0xae, 0x42, 0x60, 0x82};
  return png + idat + iend;
}

// A PNG whose header claims the given size; its pixel data is that of a 1x1 image.
std::vector<unsigned char> PngClaiming(uint32_t width, uint32_t height) {
  std::vector<unsigned char> png = Png(1, 1);
  auto put = [&](size_t at, uint32_t v) {
    // Most significant byte first, as PNG stores numbers: 16000 (0x3e80) becomes 00 00 3e 80.
    for (int i = 0; i < 4; ++i) png[at + i] = static_cast<unsigned char>(v >> (24 - 8 * i));
  };
  // IHDR data starts after the 8-byte signature, the chunk length and its type.
  put(16, width);
  put(20, height);
  return png;
}

class ImageFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = std::make_unique<vantrel::test::ScratchFolder>("vantrel-appkit");
    dir_ = folder_->path();
  }
  void TearDown() override { folder_.reset(); }

  std::string Write(const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::string path = dir_ + "/" + name;
    // The stream is a temporary, so the file is flushed and closed at the end of this statement,
    // before any caller can load the path.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  static std::shared_ptr<const NSImage> Load(const std::string& path) {
    return NSImage::initWithContentsOfFile(std::make_shared<const NSString>(path));
  }

  std::unique_ptr<vantrel::test::ScratchFolder> folder_;
  std::string dir_;
};

TEST_F(ImageFiles, DecodesAnImageAndReportsItsSize) {
  const std::string path = Write("cover.png", Png(3, 2));
  // Compared as a difference, so that loads made by earlier tests do not matter.
  const std::size_t before = NSImageTestLoadCount();
  auto image = Load(path);
  ASSERT_NE(image, nullptr);
  EXPECT_EQ(image->size().width, 3);
  EXPECT_EQ(image->size().height, 2);
  EXPECT_EQ(image->sourcePathForStandIn(), path);
  EXPECT_EQ(NSImageTestLoadCount(), before + 1);
}

TEST_F(ImageFiles, AnythingButAnImageGivesNil) {
  const std::vector<unsigned char> png = Png(64, 64);
  const std::vector<unsigned char> truncated(png.begin(), png.begin() + png.size() / 2);
  // Nothing ever opens the fifo for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  mkfifo((dir_ + "/fifo.png").c_str(), 0600);
  mkdir((dir_ + "/folder.png").c_str(), 0700);
  const struct {
    const char* what;
    std::string path;
  } cases[] = {
      {"missing file", dir_ + "/missing.png"},
      {"empty file", Write("empty.png", {})},
      {"truncated file", Write("truncated.png", truncated)},
      {"text file", Write("notes.png", {'h', 'e', 'l', 'l', 'o', '\n'})},
      {"absurd width", Write("wide.png", PngClaiming(1u << 20, 1))},
      {"absurd area", Write("huge.png", PngClaiming(16000, 16000))},
      {"zero size", Write("zero.png", PngClaiming(0, 0))},
      {"fifo, which must not block", dir_ + "/fifo.png"},
      {"folder", dir_ + "/folder.png"},
      {"empty path", ""},
      {"path with a zero byte", Write("ok.png", Png(1, 1)) + std::string("\0x", 2)},
  };
  // The path with a zero byte is built with an explicit length to keep that byte. Read as a C
  // string it would end at ok.png, a valid image, so it must be refused for the zero byte itself.
  for (const auto& c : cases) EXPECT_EQ(Load(c.path), nullptr) << c.what;
  EXPECT_EQ(NSImage::initWithContentsOfFile(nullptr), nullptr);
}

TEST_F(ImageFiles, EveryFormatDecodesWholeAndIsRefusedCutShort) {
  for (const char* format : {"png", "jpeg", "bmp", "tga", "hdr"}) {
    const Bytes whole = Written(format, 48, 40);
    ASSERT_FALSE(whole.empty()) << format;
    auto image = Load(Write(std::string("whole.") + format, whole));
    ASSERT_NE(image, nullptr) << format;
    EXPECT_EQ(image->size().width, 48) << format;
    EXPECT_EQ(image->size().height, 40) << format;
    // The two cuts can be caught at different points. The BMP has 54 + 48 * 3 * 40 = 5814 bytes:
    // half of it is below the 5760 that LeastBytes asks for, but 5810 passes that check and is
    // refused only because the decoder reads past the end.
    for (size_t keep : {whole.size() / 2, whole.size() - 4}) {
      const Bytes cut(whole.begin(), whole.begin() + long(keep));
      EXPECT_EQ(Load(Write(std::string("cut.") + format, cut)), nullptr) << format << " cut to " << keep << " bytes";
    }
  }
  auto gif = Load(Write("tiny.gif", kTinyGif));
  ASSERT_NE(gif, nullptr);
  EXPECT_EQ(gif->size().width, 1);
  EXPECT_EQ(Load(Write("cut.gif", Bytes(kTinyGif.begin(), kTinyGif.end() - 4))), nullptr);
  const Bytes pnm = Text("P6\n3 2\n255\n") + Bytes(18, 0x80);
  auto ppm = Load(Write("small.ppm", pnm));
  ASSERT_NE(ppm, nullptr);
  EXPECT_EQ(ppm->size().width, 3);
  // The cut file has 28 bytes, more than the 18 that LeastBytes asks for, so the missing last byte
  // shows only when the pixels are read.
  EXPECT_EQ(Load(Write("cut.ppm", Bytes(pnm.begin(), pnm.end() - 1))), nullptr);
}

TEST_F(ImageFiles, AHugeHeaderWithAFewBytesOfDataIsNoArtwork) {
  const struct {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"huge.bmp", HugeBmp()},
      {"huge.psd", HugePsd()},
      {"huge.jpg", HugeJpeg()},
      {"huge.tga", HugeTga()},
      {"huge.ppm", Text("P6\n8192 8192\n255\n") + Bytes(16, 0x80)},
      {"huge.hdr", Text("#?RADIANCE\nFORMAT=32-bit_rle_rgbe\n\n-Y 8192 +X 8192\n") + Bytes{2, 2, 0x20, 0, 0x82, 0x80}},
      {"huge.gif", HugeGif()},
  };
  // For the formats that reach DecodeWithStb, 8192 * 8192 pixels at ten bytes each is 671088640,
  // already over its 256 MiB limit, which is checked before LeastBytes.
  for (const auto& c : cases) {
    ASSERT_LT(c.bytes.size(), 1024u) << c.name;
    EXPECT_EQ(Load(Write(c.name, c.bytes)), nullptr) << c.name;
  }
}

TEST_F(ImageFiles, WhatStbImageWouldTakeForAJpegIsLibjpegs) {
  // stb_image takes fill bytes before the start-of-image marker; libjpeg wants the marker first.
  const Bytes jpeg = Written("jpeg", 16, 16);
  // The untouched JPEG must load, so that the refusal below can only come from the one byte put in
  // front.
  EXPECT_NE(Load(Write("plain.jpg", jpeg)), nullptr);
  EXPECT_EQ(Load(Write("filled.jpg", Bytes{0xff} + jpeg)), nullptr);
}

TEST_F(ImageFiles, APngWhoseDataInflatesPastItsRowsIsNoArtwork) {
  // 1x1 greyscale needs two bytes of image data (a filter byte and the pixel).
  auto fits = Load(Write("fits.png", PngInflatingTo(2)));
  // Shows that the hand-built chunks and checksums are accepted, so the second file is refused for
  // its inflated length alone.
  ASSERT_NE(fits, nullptr);
  EXPECT_EQ(fits->size().width, 1);
  EXPECT_EQ(Load(Write("bomb.png", PngInflatingTo(size_t(16) << 20))), nullptr);
}

}  // namespace

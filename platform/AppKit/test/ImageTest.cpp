/*
 * Exercises image loading on real files in a temporary directory made for each test. PNG bytes are
 * built in memory, written there and loaded back by path. One test checks the size, path and load
 * count of a good picture; the other runs a table of unusable inputs, which must all give nil.
 */
#include <AppKit/AppKit.h>
#include <AppKit/TestControl.h>
#include <gtest/gtest.h>
#include <stb_image_write.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace {

std::vector<unsigned char> Png(int width, int height) {
  std::vector<unsigned char> pixels(size_t(width) * height * 3, 0x80);
  std::vector<unsigned char> out;
  // The callback appends, so the result is whole however many pieces the writer delivers.
  stbi_write_png_to_func(
      [](void* context, void* data, int size) {
        auto* bytes = static_cast<std::vector<unsigned char>*>(context);
        bytes->insert(bytes->end(), static_cast<unsigned char*>(data), static_cast<unsigned char*>(data) + size);
      },
      &out, width, height, 3, pixels.data(), width * 3);
  return out;
}

// A PNG whose header claims the given size; its pixel data is that of a 1x1 image.
std::vector<unsigned char> PngClaiming(uint32_t width, uint32_t height) {
  std::vector<unsigned char> png = Png(1, 1);
  auto put = [&](size_t at, uint32_t v) {
    // PNG stores integers with the high byte first: 1 << 20 becomes 00 10 00 00. The chunk's CRC
    // is not updated, which works because stb_image does not verify it.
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
    std::string pattern = ::testing::TempDir() + "vantrel-appkit-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::system(("rm -rf '" + dir_ + "'").c_str()); }

  std::string Write(const std::string& name, const std::vector<unsigned char>& bytes) {
    const std::string path = dir_ + "/" + name;
    // The temporary stream is closed at the end of the statement, so the bytes are on file before
    // the path is returned.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return path;
  }

  static std::shared_ptr<const NSImage> Load(const std::string& path) {
    return NSImage::initWithContentsOfFile(std::make_shared<const NSString>(path));
  }

  std::string dir_;
};

TEST_F(ImageFiles, DecodesAnImageAndReportsItsSize) {
  const std::string path = Write("cover.png", Png(3, 2));
  // The counter covers the whole process, so only the difference is compared.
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
  mkfifo((dir_ + "/fifo.png").c_str(), 0600);
  mkdir((dir_ + "/folder.png").c_str(), 0700);
  // The two absurd sizes meet different limits: a width of 1048576 exceeds the 16384 allowed for a
  // side, while 16000 by 16000 passes that but makes 256000000 pixels, over the 67108864 allowed.
  // The zero-byte path begins with the name of a valid image, so a loader that cut it short there
  // would wrongly succeed.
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
  for (const auto& c : cases) EXPECT_EQ(Load(c.path), nullptr) << c.what;
  EXPECT_EQ(NSImage::initWithContentsOfFile(nullptr), nullptr);
}

}  // namespace

// NSImage reads the whole file and decodes it with stb_image. Artwork files come from the user's
// library, so anything may be there: a file that is not a regular file (a FIFO would block the
// main thread), a huge file, or an image whose header promises more pixels than memory holds.
#include <AppKit/AppKit.h>
#include <AppKit/TestControl.h>

#include <fcntl.h>
#include <stb_image.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <mutex>
#include <vector>

namespace {

// Far beyond any cover art; a decoded image of this size is 256 MiB of RGBA already.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;
constexpr int kMaxSide = 16384;
constexpr long long kMaxPixels = 64LL * 1024 * 1024;

std::atomic<std::size_t> gLoads{0};
// stb_image keeps its failure reason in a global; decodes are rare, so one at a time.
std::mutex gDecodeMutex;

bool ReadRegularFile(const std::string& path, std::vector<unsigned char>& bytes) {
  const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return false;
  struct stat info {};
  bool ok = fstat(fd, &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0 && info.st_size <= kMaxFileBytes;
  if (ok) {
    bytes.resize(static_cast<size_t>(info.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      const ssize_t n = read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    // A file that shrank while being read is decoded as far as it goes.
    bytes.resize(done);
    ok = done > 0;
  }
  close(fd);
  return ok;
}

bool Decode(const std::vector<unsigned char>& bytes, int& width, int& height) {
  if (bytes.size() > INT_MAX) return false;
  const int length = static_cast<int>(bytes.size());
  std::lock_guard lock(gDecodeMutex);
  int channels = 0;
  if (!stbi_info_from_memory(bytes.data(), length, &width, &height, &channels)) return false;
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide ||
      static_cast<long long>(width) * height > kMaxPixels) {
    return false;
  }
  // The pixels themselves are decoded so that damaged data is found now, not when drawn.
  stbi_uc* pixels = stbi_load_from_memory(bytes.data(), length, &width, &height, &channels, 0);
  if (!pixels) return false;
  stbi_image_free(pixels);
  return true;
}

}  // namespace

std::shared_ptr<const NSImage> NSImage::initWithContentsOfFile(const std::shared_ptr<const NSString>& path) {
  // A name with a zero byte in it names no file (the system call would see a shorter one).
  if (!path || path->string().empty() || path->string().find('\0') != std::string::npos) return nullptr;
  gLoads.fetch_add(1, std::memory_order_relaxed);
  std::vector<unsigned char> bytes;
  if (!ReadRegularFile(path->string(), bytes)) return nullptr;
  int width = 0;
  int height = 0;
  if (!Decode(bytes, width, height)) return nullptr;
  return std::make_shared<const NSImage>(NSSize{double(width), double(height)}, path->string());
}

std::size_t NSImageTestLoadCount(void) { return gLoads.load(std::memory_order_relaxed); }

// NSImage reads the whole file and decodes it (image_decoders.hpp). Artwork files come from the
// user's library, so anything may be there: a file that is not a regular file (a FIFO would block
// the main thread), a huge file, or an image that lies about itself.
#include <AppKit/AppKit.h>
#include <AppKit/TestControl.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <vector>

#include "image_decoders.hpp"

namespace {

// Far beyond any cover art.
constexpr off_t kMaxFileBytes = 64 * 1024 * 1024;

std::atomic<std::size_t> gLoads{0};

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
    // A file that shrank while being read is cut short, which its decoder will tell.
    bytes.resize(done);
    ok = done > 0;
  }
  close(fd);
  return ok;
}

}  // namespace

std::shared_ptr<const NSImage> NSImage::initWithContentsOfFile(const std::shared_ptr<const NSString>& path) {
  // A name with a zero byte in it names no file (the system call would see a shorter one).
  if (!path || path->string().empty() || path->string().find('\0') != std::string::npos) return nullptr;
  gLoads.fetch_add(1, std::memory_order_relaxed);
  std::vector<unsigned char> bytes;
  if (!ReadRegularFile(path->string(), bytes)) return nullptr;
  const std::optional<appkit::PixelSize> size = appkit::DecodeImage(bytes.data(), bytes.size());
  if (!size) return nullptr;
  return std::make_shared<const NSImage>(NSSize{double(size->width), double(size->height)}, path->string());
}

std::size_t NSImageTestLoadCount(void) { return gLoads.load(std::memory_order_relaxed); }

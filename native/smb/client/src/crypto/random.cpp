/*
 * Fills a buffer with kernel randomness, repeating the call until the buffer is full.
 */
#include "crypto/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

#include "error_texts.hpp"

namespace vantrel::smb::crypto {

void random_bytes(std::span<uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw errors::io(std::error_code(errno, std::system_category()));
    }
    // getrandom may supply fewer bytes than asked; the next round continues behind them.
    done += std::size_t(n);
  }
}

}  // namespace vantrel::smb::crypto

/*
 * Wraps the process's standard descriptors and writes whole data blocks to them, raising an
 * exception on failure.
 */
#include <cerrno>
#include <cstring>
#include <unistd.h>

#include "Foundation/Foundation.h"

std::shared_ptr<NSFileHandle> NSFileHandle::fileHandleWithStandardOutput() {
  return std::make_shared<NSFileHandle>(STDOUT_FILENO);
}

std::shared_ptr<NSFileHandle> NSFileHandle::fileHandleWithStandardError() {
  return std::make_shared<NSFileHandle>(STDERR_FILENO);
}

void NSFileHandle::writeData(const NSData& data) {
  const uint8_t* p = data.bytes();
  size_t left = data.length();
  while (left > 0) {
    ssize_t n = ::write(descriptor_, p, left);
    if (n < 0) {
      // A signal can interrupt the call before anything is written, so the same bytes are tried
      // again.
      if (errno == EINTR) continue;
      throw NSException(NSFileHandleOperationException,
                        std::string("*** -[NSConcreteFileHandle writeData:]: ") + std::strerror(errno));
    }
    // A write may be partial: 10 bytes with 4 taken leaves 6.
    p += n;
    left -= static_cast<size_t>(n);
  }
}

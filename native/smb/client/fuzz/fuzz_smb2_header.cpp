// The SMB2 header decoder: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/header.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    auto h = wire::decode_header(msg);
    (void)h.is_async();
    wire::check_error_body(msg);
  } catch (const Error&) {
  }
  return 0;
}

// NEGOTIATE response decoding with its contexts: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/negotiate.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    auto r = wire::decode_negotiate_response(msg);
    (void)r.security_buffer.size();
  } catch (const Error&) {
  }
  return 0;
}

// IOCTL response decoding, validate-negotiate output included: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/ioctl.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    auto r = wire::decode_ioctl_response(msg);
    (void)r.output.size();
    (void)wire::decode_validate_negotiate_output(msg);
    wire::decode_echo_response(msg);
  } catch (const Error&) {
  }
  return 0;
}

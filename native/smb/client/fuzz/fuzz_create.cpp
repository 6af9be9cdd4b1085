// CREATE and CLOSE response decoding: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/create.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    (void)wire::decode_create_response(msg);
    wire::decode_close_response(msg);
  } catch (const Error&) {
  }
  return 0;
}

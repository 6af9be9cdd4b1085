// SESSION_SETUP and LOGOFF response decoding: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/session_setup.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    auto r = wire::decode_session_setup_response(msg);
    (void)r.token.size();
    wire::decode_logoff_response(msg);
  } catch (const Error&) {
  }
  return 0;
}

// SPNEGO tokens from a lying server must fail cleanly, whether read as the NEGOTIATE hint, the
// challenge round or the final answer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/ntlm.hpp"
#include "vantrel/smb/errors.hpp"
#include "wire/spnego.hpp"

namespace sp = vantrel::smb::wire::spnego;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  try {
    sp::decode_init(input);
  } catch (const vantrel::smb::Error&) {
  }
  try {
    const auto resp = sp::decode_resp(input);
    // What decodes must encode again without trouble.
    sp::encode_resp(resp);
  } catch (const vantrel::smb::Error&) {
  }
  vantrel::smb::crypto::NtlmAuth auth("user", "password", "DOMAIN");
  try {
    auth.initial_token();
    auth.respond(input);
  } catch (const vantrel::smb::Error&) {
  }
  try {
    auth.finish(input);
  } catch (const vantrel::smb::Error&) {
  }
  return 0;
}

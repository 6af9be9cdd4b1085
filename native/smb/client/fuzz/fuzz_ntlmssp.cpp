// A lying server's NTLMSSP messages must fail cleanly: decoders and the whole AUTHENTICATE
// path get arbitrary bytes as the CHALLENGE.
#include <cstddef>
#include <cstdint>
#include <span>

#include "crypto/ntlm.hpp"
#include "vantrel/smb/errors.hpp"
#include "wire/ntlmssp.hpp"
#include "wire/spnego.hpp"

namespace ns = vantrel::smb::wire::ntlmssp;
namespace sp = vantrel::smb::wire::spnego;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  const std::span<const uint8_t> input(data, size);
  try {
    ns::decode_av_pairs(input);
  } catch (const vantrel::smb::Error&) {
  }
  try {
    ns::decode_authenticate(input);
  } catch (const vantrel::smb::Error&) {
  }
  try {
    const auto challenge = ns::decode_challenge(input);
    // A challenge that decodes must also survive being answered.
    vantrel::smb::crypto::NtlmAuth auth("user", "password", "DOMAIN");
    auth.initial_token();
    sp::NegTokenResp resp;
    resp.response_token.assign(input.begin(), input.end());
    const auto answer = auth.respond(sp::encode_resp(resp));
    (void)challenge;
    (void)answer;
  } catch (const vantrel::smb::Error&) {
  }
  return 0;
}

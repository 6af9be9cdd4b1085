// NTLMv2 sign-in inside SPNEGO (MS-NLMP 3.1.5.1, MS-SPNG 3.1.5): the client side of the two
// SESSION_SETUP round trips, and the session key that SMB signs with.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smb::crypto {

namespace ntlm {

// UTF-8 to UTF-16LE; throws Error (Auth) naming `what` when the text is not valid UTF-8.
std::vector<uint8_t> utf16le(std::string_view utf8, std::string_view what);

// NTOWFv2 (MS-NLMP 3.3.2): HMAC_MD5(MD4(UNICODE(password)), UNICODE(Uppercase(user) + domain)).
std::array<uint8_t, 16> ntowf_v2(std::string_view user, std::string_view password, std::string_view domain);

struct V2Response {
  std::vector<uint8_t> nt_response;  // NTProofStr || temp
  std::array<uint8_t, 16> session_base_key{};
};
// The NTLMv2 response for `server_name` (the AV pairs as the client sends them, MsvAvEol
// included) at FILETIME `time` (MS-NLMP 3.3.2).
V2Response ntlmv2_response(std::span<const uint8_t, 16> response_key, std::span<const uint8_t, 8> server_challenge,
                           std::span<const uint8_t, 8> client_challenge, uint64_t time,
                           std::span<const uint8_t> server_name);
// LMv2 response: HMAC_MD5(key, server || client challenge) || client challenge.
std::vector<uint8_t> lmv2_response(std::span<const uint8_t, 16> response_key,
                                   std::span<const uint8_t, 8> server_challenge,
                                   std::span<const uint8_t, 8> client_challenge);

// Signing and sealing of messages after sign-in with extended session security (MS-NLMP 3.4.4.2,
// 3.4.5): one direction's key pair and RC4 handle, and its sequence number.
class MessageSigner {
 public:
  // `client_to_server` picks the magic constants of that direction (MS-NLMP 3.4.5.2, 3.4.5.3).
  MessageSigner(std::span<const uint8_t, 16> exported_session_key, uint32_t flags, bool client_to_server);
  ~MessageSigner();
  MessageSigner(const MessageSigner&) = delete;
  MessageSigner& operator=(const MessageSigner&) = delete;
  // The 16-byte signature of the next message (MS-NLMP 3.4.4.2); advances the sequence number.
  std::array<uint8_t, 16> sign(std::span<const uint8_t> message);
  // RC4 over data with the sealing handle, as GSS_WrapEx does before signing (MS-NLMP 3.4.3).
  void seal(std::span<uint8_t> data);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Current time as FILETIME (100 ns since 1601-01-01 UTC).
uint64_t filetime_now();

}  // namespace ntlm

class NtlmAuth {
 public:
  // An empty user signs in anonymously (MS-NLMP 3.2.5.1.2): no password is used and the
  // session key is all zero.
  NtlmAuth(std::string user, std::string password, std::string domain, std::string workstation = "");
  ~NtlmAuth();
  NtlmAuth(const NtlmAuth&) = delete;
  NtlmAuth& operator=(const NtlmAuth&) = delete;

  // SPNEGO NegTokenInit carrying the NTLMSSP NEGOTIATE message.
  std::vector<uint8_t> initial_token();
  // Takes the server's NegTokenResp with the CHALLENGE; returns the NegTokenResp with the
  // AUTHENTICATE message (NTLMv2 response, MIC when the server sent a timestamp) and the
  // mechListMIC. Throws Error (InvalidData) for a malformed token and (Auth) when the server
  // refuses NTLM or cannot take what this client sends.
  std::vector<uint8_t> respond(std::span<const uint8_t> server_token);
  // Checks the server's last NegTokenResp (with the final SESSION_SETUP success): it must not
  // reject, and a mechListMIC in it must verify. An empty token is accepted (some servers send
  // none). Throws Error (Auth / InvalidData).
  void finish(std::span<const uint8_t> server_token);

  // The exported session key; valid after respond().
  std::array<uint8_t, 16> session_key() const { return session_key_; }
  bool anonymous() const { return user_.empty(); }

  // Fixes the values that are otherwise random or the current time, so tests can compare
  // messages with published examples.
  struct FixedInputs {
    std::array<uint8_t, 8> client_challenge{};
    std::array<uint8_t, 16> exported_session_key{};
    std::optional<uint64_t> time;  // used when the server sends no timestamp
  };
  void fix_inputs_for_test(const FixedInputs& fixed) { fixed_ = fixed; }

 private:
  std::string user_, password_, domain_, workstation_;
  std::vector<uint8_t> negotiate_msg_;
  std::array<uint8_t, 16> session_key_{};
  uint32_t flags_ = 0;
  bool mic_sent_ = false;
  std::optional<FixedInputs> fixed_;
};

}  // namespace vantrel::smb::crypto

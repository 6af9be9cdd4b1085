// SESSION_SETUP (MS-SMB2 2.2.5, 2.2.6) and LOGOFF (MS-SMB2 2.2.7, 2.2.8).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vantrel::smb::wire {

namespace session_flags {
// These are bits of SessionSetupResponse::session_flags; test them with a mask, not by equality.
inline constexpr uint16_t IsGuest = 0x0001;
inline constexpr uint16_t IsNull = 0x0002;
inline constexpr uint16_t EncryptData = 0x0004;
}  // namespace session_flags

struct SessionSetupRequest {
  uint8_t security_mode = 0x01;  // signing enabled
  uint32_t capabilities = 0;
  // A view: the caller keeps the bytes alive until the request has been encoded.
  std::span<const uint8_t> token;
};

struct SessionSetupResponse {
  uint16_t session_flags = 0;
  // Owned by the response; empty when the server sent no token.
  std::vector<uint8_t> token;
};

void encode_session_setup_request(const SessionSetupRequest& req, std::vector<uint8_t>& out);
SessionSetupResponse decode_session_setup_response(std::span<const uint8_t> msg);

void encode_logoff_request(std::vector<uint8_t>& out);
void decode_logoff_response(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

// NEGOTIATE request and response with the SMB 3.1.1 negotiate contexts (MS-SMB2 2.2.3, 2.2.4).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wire/header.hpp"

namespace vantrel::smb::wire {

// Negotiate context types (MS-SMB2 2.2.3.1).
namespace context {
inline constexpr uint16_t PreauthIntegrity = 0x0001;
inline constexpr uint16_t Encryption = 0x0002;
inline constexpr uint16_t Signing = 0x0008;
}  // namespace context

inline constexpr uint16_t kHashSha512 = 0x0001;  // MS-SMB2 2.2.3.1.1

// Cipher ids (MS-SMB2 2.2.3.1.2).
namespace cipher {
inline constexpr uint16_t Aes128Ccm = 0x0001;
inline constexpr uint16_t Aes128Gcm = 0x0002;
inline constexpr uint16_t Aes256Ccm = 0x0003;
inline constexpr uint16_t Aes256Gcm = 0x0004;
}  // namespace cipher

// Signing algorithm ids (MS-SMB2 2.2.3.1.7).
namespace signing_id {
inline constexpr uint16_t HmacSha256 = 0x0000;
inline constexpr uint16_t AesCmac = 0x0001;
inline constexpr uint16_t AesGmac = 0x0002;
}  // namespace signing_id

struct NegotiateRequest {
  std::vector<uint16_t> dialects;
  uint16_t security_mode = kSigningEnabled;
  uint32_t capabilities = 0;
  std::array<uint8_t, 16> client_guid{};
  // Contexts, sent only when 3.1.1 is among the dialects.
  std::array<uint8_t, 32> salt{};
  std::vector<uint16_t> ciphers;             // no encryption context when empty
  std::vector<uint16_t> signing_algorithms;  // no signing context when empty
};

struct NegotiateResponse {
  uint16_t security_mode = 0;
  uint16_t dialect = 0;
  std::array<uint8_t, 16> server_guid{};
  uint32_t capabilities = 0;
  uint32_t max_transact_size = 0;
  uint32_t max_read_size = 0;
  uint32_t max_write_size = 0;
  std::vector<uint8_t> security_buffer;
  // 3.1.1 contexts the server answered with.
  std::optional<uint16_t> preauth_hash;
  std::optional<uint16_t> cipher;  // 0 when the server agreed on none
  std::optional<uint16_t> signing_algorithm;
};

// Body only (after the 64-byte header); offsets inside count from the header's start.
void encode_negotiate_request(const NegotiateRequest& req, std::vector<uint8_t>& out);
// `msg` is the whole message, header included.
NegotiateResponse decode_negotiate_response(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

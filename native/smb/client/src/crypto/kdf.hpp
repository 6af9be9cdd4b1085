// SMB 3 key derivation (MS-SMB2 3.1.4.2) and the session's keys (MS-SMB2 3.2.5.3.1).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

namespace vantrel::smb::crypto {

// SP800-108 KDF in counter mode with HMAC-SHA256, r = 32, L = 128: the first 16 bytes of
// HMAC-SHA256(key, [1]be32 || label || 0x00 || context || [128]be32). Label and context are
// taken byte for byte, so the terminating NUL that SMB's labels carry must be part of them.
std::array<uint8_t, 16> smb3_kdf(std::span<const uint8_t> key, std::span<const uint8_t> label,
                                 std::span<const uint8_t> context);
// The same with text label and context; each gets its terminating NUL appended.
std::array<uint8_t, 16> smb3_kdf(std::span<const uint8_t> key, std::string_view label,
                                 std::string_view context);

struct SessionKeys {
  std::array<uint8_t, 16> signing{};
  std::array<uint8_t, 16> encryption{};   // client to server
  std::array<uint8_t, 16> decryption{};   // server to client
  std::array<uint8_t, 16> application{};
};

// Keys of a session on `dialect` (0x0202 .. 0x0311). For 2.x the signing and application keys
// are the session key itself and nothing is encrypted; 3.0 and 3.0.2 use fixed labels and
// contexts; 3.1.1 uses the pre-authentication integrity hash as context.
SessionKeys derive_session_keys(uint16_t dialect, std::span<const uint8_t, 16> session_key,
                                std::span<const uint8_t, 64> preauth_hash);

}  // namespace vantrel::smb::crypto

#include "crypto/kdf.hpp"

#include <algorithm>

#include "crypto/hash.hpp"

namespace vantrel::smb::crypto {

namespace {

constexpr uint8_t kCounter[4] = {0, 0, 0, 1};        // i = 1: one block gives all 128 bits
constexpr uint8_t kLengthBits[4] = {0, 0, 0, 128};   // L = 128
constexpr uint8_t kNul[1] = {0};

std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A string literal with its terminating NUL, as SMB's labels are defined.
template <std::size_t N>
std::span<const uint8_t> with_nul(const char (&s)[N]) {
  return {reinterpret_cast<const uint8_t*>(s), N};
}

std::array<uint8_t, 16> first16(const std::array<uint8_t, 32>& full) {
  std::array<uint8_t, 16> out;
  std::copy_n(full.begin(), out.size(), out.begin());
  return out;
}

}  // namespace

std::array<uint8_t, 16> smb3_kdf(std::span<const uint8_t> key, std::span<const uint8_t> label,
                                 std::span<const uint8_t> context) {
  // The 0x00 between label and context is SP800-108's separator, on top of the label's own NUL.
  return first16(hmac_sha256(key, {kCounter, label, kNul, context, kLengthBits}));
}

std::array<uint8_t, 16> smb3_kdf(std::span<const uint8_t> key, std::string_view label,
                                 std::string_view context) {
  return first16(hmac_sha256(
      key, {kCounter, bytes_of(label), kNul, kNul, bytes_of(context), kNul, kLengthBits}));
}

SessionKeys derive_session_keys(uint16_t dialect, std::span<const uint8_t, 16> session_key,
                                std::span<const uint8_t, 64> preauth_hash) {
  SessionKeys k;
  if (dialect < 0x0300) {
    // 2.0.2 and 2.1 sign with the session key itself (MS-SMB2 3.2.5.3.1).
    std::copy(session_key.begin(), session_key.end(), k.signing.begin());
    k.application = k.signing;
    return k;
  }
  if (dialect == 0x0311) {
    k.signing = smb3_kdf(session_key, with_nul("SMBSigningKey"), preauth_hash);
    k.application = smb3_kdf(session_key, with_nul("SMBAppKey"), preauth_hash);
    k.encryption = smb3_kdf(session_key, with_nul("SMBC2SCipherKey"), preauth_hash);
    k.decryption = smb3_kdf(session_key, with_nul("SMBS2CCipherKey"), preauth_hash);
    return k;
  }
  // 3.0 and 3.0.2; note the blank in "ServerIn ".
  k.signing = smb3_kdf(session_key, "SMB2AESCMAC", "SmbSign");
  k.application = smb3_kdf(session_key, "SMB2APP", "SmbRpc");
  k.encryption = smb3_kdf(session_key, "SMB2AESCCM", "ServerIn ");
  k.decryption = smb3_kdf(session_key, "SMB2AESCCM", "ServerOut");
  return k;
}

}  // namespace vantrel::smb::crypto

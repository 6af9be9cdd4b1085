// Hashes and MACs used by sign-in and signing, over nettle. Multi-part inputs are hashed in
// order, without joining them first.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>

#include <nettle/arcfour.h>

namespace vantrel::smb::crypto {

using Bytes = std::span<const uint8_t>;

std::array<uint8_t, 32> sha256(Bytes data);
std::array<uint8_t, 64> sha512(std::initializer_list<Bytes> parts);
std::array<uint8_t, 32> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts);
std::array<uint8_t, 16> hmac_md5(Bytes key, std::initializer_list<Bytes> parts);
std::array<uint8_t, 16> md4(Bytes data);
std::array<uint8_t, 16> md5(std::initializer_list<Bytes> parts);

// RC4 in place (MS-NLMP key exchange and message signatures).
class Rc4 {
 public:
  explicit Rc4(Bytes key);
  ~Rc4();
  Rc4(const Rc4&) = delete;
  Rc4& operator=(const Rc4&) = delete;
  void apply(std::span<uint8_t> data);

 private:
  arcfour_ctx ctx_;
};

// The pre-authentication integrity hash of SMB 3.1.1 (MS-SMB2 3.2.5.2, 3.1.4.2): it starts as
// 64 zero bytes and each message of the negotiation and sign-in folds in as
// value = SHA-512(value || message).
class Sha512Preauth {
 public:
  void update(std::span<const uint8_t> message);
  const std::array<uint8_t, 64>& value() const { return value_; }

 private:
  std::array<uint8_t, 64> value_{};
};

// Overwrites secrets so they do not linger in freed memory.
void wipe(std::span<uint8_t> secret);

}  // namespace vantrel::smb::crypto

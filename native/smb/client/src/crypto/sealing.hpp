// SMB 3 encryption: the TRANSFORM_HEADER wrapping of whole messages with AES-CCM or AES-GCM
// (MS-SMB2 2.2.41, 3.1.4.3 encrypting, 3.2.5.1.1 decrypting), and the cipher keys.
#pragma once

#include <nettle/ccm.h>
#include <nettle/gcm.h>

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/gcm_x86.hpp"

namespace vantrel::smb::crypto {

// Cipher ids of SMB2_ENCRYPTION_CAPABILITIES (MS-SMB2 2.2.3.1.2).
enum class Cipher : uint16_t { Aes128Ccm = 0x0001, Aes128Gcm = 0x0002, Aes256Ccm = 0x0003, Aes256Gcm = 0x0004 };

inline constexpr std::size_t kTransformHeaderSize = 52;

std::size_t cipher_key_size(Cipher cipher);    // 16 or 32
std::size_t cipher_nonce_size(Cipher cipher);  // 11 for CCM, 12 for GCM

struct CipherKeys {
  std::vector<uint8_t> encryption;  // client to server
  std::vector<uint8_t> decryption;  // server to client
};
// Keys for `cipher` on `dialect` (3.0 and up). The 256-bit ciphers derive 32-byte keys from the
// full session key (MS-SMB2 3.2.5.3.1); the 128-bit ones use its first 16 bytes.
CipherKeys derive_cipher_keys(uint16_t dialect, Cipher cipher, std::span<const uint8_t> full_session_key,
                              std::span<const uint8_t, 64> preauth_hash);

// Nonces for one session's outgoing messages: never repeated (a counter under a random prefix).
class NonceSequence {
 public:
  NonceSequence();
  std::array<uint8_t, 12> next();  // CCM uses the first 11 bytes

 private:
  std::array<uint8_t, 4> prefix_{};
  uint64_t counter_ = 0;
};

// Encrypts the message given as consecutive parts into TRANSFORM_HEADER || ciphertext.
// Throws Error (InvalidData) for a key or nonce of the wrong size.
std::vector<uint8_t> encrypt_message(Cipher cipher, std::span<const uint8_t> key,
                                     std::span<const uint8_t> nonce, uint64_t session_id,
                                     std::span<const std::span<const uint8_t>> parts);

// The SessionId of a transformed message, to find its key; throws Error (InvalidData) when
// the buffer is no TRANSFORM_HEADER.
uint64_t transform_session_id(std::span<const uint8_t> transformed);

// Decrypts TRANSFORM_HEADER || ciphertext in place and returns the plaintext, which lies in
// `transformed` after the header. A header that does not add up or a signature that does not
// verify throws Error (InvalidData) and leaves no plaintext behind.
std::span<uint8_t> decrypt_message(Cipher cipher, std::span<const uint8_t> key, std::span<uint8_t> transformed);

// Decrypts one sealed message in place, piece by piece as its bytes arrive, so that a READ's
// payload is decrypted where it lands in the caller's buffer. Pieces may split the message
// anywhere. Nothing decrypted may be trusted before verify() says so.
class Unsealer {
 public:
  // `header` is the 52-byte TRANSFORM_HEADER; `body_size` the bytes that follow it on the wire.
  // Throws Error (InvalidData) for a header that does not add up or a key of the wrong size.
  Unsealer(Cipher cipher, std::span<const uint8_t> key, std::span<const uint8_t> header, std::size_t body_size);
  ~Unsealer();
  Unsealer(const Unsealer&) = delete;
  Unsealer& operator=(const Unsealer&) = delete;

  void update(std::span<uint8_t> piece);
  // After the last piece: whether the whole body arrived and its tag matches the header's.
  bool verify();

 private:
  void crypt(uint8_t* data, std::size_t n);
  void flush_block();

  Cipher cipher_;
  union {
    gcm_aes128_ctx gcm128;
    gcm_aes256_ctx gcm256;
    ccm_aes128_ctx ccm128;
    ccm_aes256_ctx ccm256;
    GcmX86 x86;  // GCM where the CPU has AES and carry-less multiply
  } ctx_;
  bool x86_ = false;
  std::array<uint8_t, 16> expected_{};
  std::size_t body_size_ = 0;
  std::size_t seen_ = 0;
  // A block split between pieces: its bytes and where each goes back to.
  uint8_t block_[16] = {};
  uint8_t* dest_[16] = {};
  std::size_t fill_ = 0;
};

}  // namespace vantrel::smb::crypto

// AES-GCM decryption and GMAC with the AES and carry-less multiply instructions of x86-64 (NIST
// SP 800-38D), eight blocks at a time, sixteen where the CPU has the 256-bit forms (VAES, VPCLMULQDQ). nettle
// 3.8 runs AES and GHASH one block after the other; sealed streaming spent most of its time
// there, about 2.5 times as long per byte as here. Used for sealed answers and AES-GMAC signatures
// when the CPU has the instructions; nettle does everything else (sealing requests, CCM, other CPUs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::smb::crypto {

class GcmX86 {
 public:
  // Whether this CPU (and this build) can run it.
  static bool available();

  // `key` of 16 or 32 bytes, a 12-byte nonce. Only when available().
  void start(std::span<const uint8_t> key, const uint8_t* nonce);
  // The additional data (all of a GMAC's message), before any decrypt(). Every call but the
  // last takes whole 16-byte blocks.
  void authenticate(std::span<const uint8_t> aad);
  // In place. Every call but the last takes whole 16-byte blocks.
  void decrypt(uint8_t* data, std::size_t n);
  void digest(uint8_t tag[16]);

 private:
  alignas(16) uint8_t round_keys_[15][16];
  alignas(16) uint8_t h_powers_[16][16];  // H^1..H^16, byte-reversed for the multiply
  alignas(16) uint8_t hash_[16];         // running GHASH, byte-reversed
  alignas(16) uint8_t first_block_[16];  // E(K, J0): masks the tag
  alignas(16) uint8_t nonce_[16];
  // no initialisers: it lives in a union beside nettle's contexts; start() sets everything
  int rounds_;
  uint32_t counter_;  // J0's counter is 1; data starts at 2
  uint64_t aad_bytes_;
  uint64_t data_bytes_;
};

}  // namespace vantrel::smb::crypto

// AES-128-CMAC (RFC 4493) with the AES instructions of x86-64, the round keys held in registers
// through a message. CMAC chains every block on the one before, so no two blocks of a message
// overlap; nettle's pays a call, a key load and a separate XOR on each 16-byte block, which held
// a stream signed with it (SMB 3.0 to 3.1.1 against Samba) to about 0.7 GB/s. Used for signing
// when the CPU has the instructions; nettle otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vantrel::smb::crypto {

class CmacX86 {
 public:
  static bool available();

  // A 16-byte key. Only when available().
  void start(std::span<const uint8_t> key);
  void update(std::span<const uint8_t> data);
  void digest(uint8_t tag[16]);

 private:
  alignas(16) uint8_t round_keys_[11][16];
  alignas(16) uint8_t k1_[16];
  alignas(16) uint8_t k2_[16];
  alignas(16) uint8_t state_[16];  // the chain so far, before the held block
  alignas(16) uint8_t held_[16];   // the last bytes given: the final block is treated apart
  std::size_t held_size_;
};

}  // namespace vantrel::smb::crypto

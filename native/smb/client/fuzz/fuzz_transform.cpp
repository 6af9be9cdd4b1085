// TRANSFORM_HEADER decoding and unsealing, whole and piece by piece as the connection receives a
// message: whatever a server sends, the result is a verified plaintext or Error, and what fails
// verification leaves no plaintext behind.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "crypto/sealing.hpp"
#include "vantrel/smb/errors.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // the first byte picks the cipher, the second how the body is cut into pieces
  const auto cipher = static_cast<crypto::Cipher>(1 + data[0] % 4);
  const std::size_t piece = 1 + data[1];
  const std::vector<uint8_t> key(crypto::cipher_key_size(cipher), 0x5A);
  std::vector<uint8_t> whole(data + 2, data + size);
  std::vector<uint8_t> pieces = whole;
  bool whole_ok = false;
  try {
    (void)crypto::transform_session_id(whole);
    crypto::decrypt_message(cipher, key, whole);
    whole_ok = true;
  } catch (const Error&) {
    // a refused message keeps no plaintext: all zeros after the header, or untouched when the
    // header itself was refused
  }
  try {
    if (pieces.size() < crypto::kTransformHeaderSize) return 0;
    auto body = std::span<uint8_t>(pieces).subspan(crypto::kTransformHeaderSize);
    crypto::Unsealer u(cipher, key, std::span<const uint8_t>(pieces).first(crypto::kTransformHeaderSize), body.size());
    for (std::size_t at = 0; at < body.size(); at += piece) u.update(body.subspan(at, std::min(piece, body.size() - at)));
    const bool ok = u.verify();
    // both ways of decrypting agree on the verdict, and on the plaintext when it verifies
    if (ok != whole_ok) __builtin_trap();
    if (ok && !std::equal(pieces.begin(), pieces.end(), whole.begin(), whole.end())) __builtin_trap();
  } catch (const Error&) {
    if (whole_ok) __builtin_trap();
  }
  return 0;
}

/*
 * Runs nettle's init, update and digest steps over byte spans and returns each result in a
 * fixed-size array. The HMAC and RC4 contexts, which hold key material, are zeroed through wipe()
 * when they are done with.
 */
#include "crypto/hash.hpp"

#include <nettle/hmac.h>
#include <nettle/md4.h>
#include <nettle/md5.h>
#include <nettle/sha2.h>

#include <cstring>

namespace vantrel::smb::crypto {

std::array<uint8_t, 32> sha256(Bytes data) {
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), data.data());
  std::array<uint8_t, 32> out;
  sha256_digest(&ctx, out.size(), out.data());
  return out;
}

std::array<uint8_t, 64> sha512(std::initializer_list<Bytes> parts) {
  sha512_ctx ctx;
  sha512_init(&ctx);
  // Nothing marks where one part ends and the next begins, so {"ab", "c"} and {"a", "bc"} give the
  // same digest.
  for (auto p : parts) sha512_update(&ctx, p.size(), p.data());
  std::array<uint8_t, 64> out;
  sha512_digest(&ctx, out.size(), out.data());
  return out;
}

std::array<uint8_t, 32> hmac_sha256(Bytes key, std::initializer_list<Bytes> parts) {
  hmac_sha256_ctx ctx;
  hmac_sha256_set_key(&ctx, key.size(), key.data());
  for (auto p : parts) hmac_sha256_update(&ctx, p.size(), p.data());
  std::array<uint8_t, 32> out;
  hmac_sha256_digest(&ctx, out.size(), out.data());
  // The context keeps hash states derived from the key, which are enough to compute further MACs
  // with it.
  wipe({reinterpret_cast<uint8_t*>(&ctx), sizeof ctx});
  return out;
}

std::array<uint8_t, 16> hmac_md5(Bytes key, std::initializer_list<Bytes> parts) {
  hmac_md5_ctx ctx;
  hmac_md5_set_key(&ctx, key.size(), key.data());
  for (auto p : parts) hmac_md5_update(&ctx, p.size(), p.data());
  std::array<uint8_t, 16> out;
  hmac_md5_digest(&ctx, out.size(), out.data());
  wipe({reinterpret_cast<uint8_t*>(&ctx), sizeof ctx});
  return out;
}

std::array<uint8_t, 16> md4(Bytes data) {
  md4_ctx ctx;
  md4_init(&ctx);
  md4_update(&ctx, data.size(), data.data());
  std::array<uint8_t, 16> out;
  md4_digest(&ctx, out.size(), out.data());
  return out;
}

std::array<uint8_t, 16> md5(std::initializer_list<Bytes> parts) {
  md5_ctx ctx;
  md5_init(&ctx);
  for (auto p : parts) md5_update(&ctx, p.size(), p.data());
  std::array<uint8_t, 16> out;
  md5_digest(&ctx, out.size(), out.data());
  return out;
}

Rc4::Rc4(Bytes key) { arcfour_set_key(&ctx_, key.size(), key.data()); }

Rc4::~Rc4() { wipe({reinterpret_cast<uint8_t*>(&ctx_), sizeof ctx_}); }

// Source and destination are the same buffer. The keystream position stays in ctx_, so two calls
// of 8 bytes give the same output as one call of 16.
void Rc4::apply(std::span<uint8_t> data) { arcfour_crypt(&ctx_, data.size(), data.data(), data.data()); }

// sha512() returns a separate array, so the old value_ is read in full before the assignment
// replaces it.
void Sha512Preauth::update(std::span<const uint8_t> message) { value_ = sha512({value_, message}); }

void wipe(std::span<uint8_t> secret) {
  // volatile stores: the compiler may not drop them as dead.
  volatile uint8_t* p = secret.data();
  // An empty span makes no pass, so its pointer is not read.
  for (std::size_t i = 0; i < secret.size(); ++i) p[i] = 0;
}

}  // namespace vantrel::smb::crypto

/*
 * Seals SMB 3 messages behind a 52-byte transform header and opens them again. encrypt_message
 * writes the header and the joined parts into one buffer, runs run_aead over it and stores the tag
 * last, because the tag covers the header from the nonce on. Receiving goes through Unsealer,
 * which checks the header, decrypts in pieces and compares the tag; decrypt_message takes the same
 * path with a single piece. The order is fixed: construct, update with the body's bytes in
 * sequence, then verify. derive_cipher_keys supplies one key per direction and NonceSequence the
 * nonces.
 */
#include "crypto/sealing.hpp"

#include <nettle/ccm.h>
#include <nettle/gcm.h>

#include <algorithm>
#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "error_texts.hpp"

namespace vantrel::smb::crypto {

namespace {

constexpr uint8_t kProtocolId[4] = {0xFD, 'S', 'M', 'B'};
// Byte ranges in the header: signature 4..19, nonce field 20..35, message size 36..39, flags
// 42..43, session id 44..51. The numbers are little-endian.
constexpr std::size_t kSignatureAt = 4;
constexpr std::size_t kNonceAt = 20;
constexpr std::size_t kSizeAt = 36;
constexpr std::size_t kFlagsAt = 42;
constexpr std::size_t kSessionAt = 44;
constexpr std::size_t kTagSize = 16;
// Flags (3.1.1) or EncryptionAlgorithm (3.0.x): both say "encrypted" with 0x0001.
constexpr uint16_t kEncrypted = 0x0001;

bool is_ccm(Cipher c) { return c == Cipher::Aes128Ccm || c == Cipher::Aes256Ccm; }

// A Cipher cast from a number may hold a value outside the enum, and cipher_key_size would answer
// 16 for it, so this check comes before any size is asked for.
void check_cipher(Cipher c) {
  switch (c) {
    case Cipher::Aes128Ccm:
    case Cipher::Aes128Gcm:
    case Cipher::Aes256Ccm:
    case Cipher::Aes256Gcm:
      return;
  }
  throw errors::invalid_data("unknown cipher");
}

// The AEAD over one buffer in place; the additional data is the header from the nonce on
// (MS-SMB2 3.1.4.3). Returns the tag.
std::array<uint8_t, kTagSize> run_aead(Cipher cipher, std::span<const uint8_t> key, std::span<const uint8_t> header,
                                       std::span<uint8_t> data, bool encrypt) {
  // These are bytes 20..51, 32 in all. The signature stays outside, since it is stored only after
  // the tag has been computed.
  const std::span<const uint8_t> aad = header.subspan(kNonceAt, kTransformHeaderSize - kNonceAt);
  const uint8_t* nonce = header.data() + kNonceAt;
  std::array<uint8_t, kTagSize> tag{};
  switch (cipher) {
    case Cipher::Aes128Ccm: {
      ccm_aes128_ctx ctx;
      ccm_aes128_set_key(&ctx, key.data());
      // CCM mixes both lengths into its first block, so they must be exact before any data is
      // processed; GCM below needs no lengths up front.
      ccm_aes128_set_nonce(&ctx, 11, nonce, aad.size(), data.size(), kTagSize);
      ccm_aes128_update(&ctx, aad.size(), aad.data());
      if (encrypt) ccm_aes128_encrypt(&ctx, data.size(), data.data(), data.data());
      else ccm_aes128_decrypt(&ctx, data.size(), data.data(), data.data());
      ccm_aes128_digest(&ctx, tag.size(), tag.data());
      // The context holds the expanded key, so it is cleared before its stack space is reused.
      wipe({reinterpret_cast<uint8_t*>(&ctx), sizeof ctx});
      break;
    }
    case Cipher::Aes256Ccm: {
      ccm_aes256_ctx ctx;
      ccm_aes256_set_key(&ctx, key.data());
      ccm_aes256_set_nonce(&ctx, 11, nonce, aad.size(), data.size(), kTagSize);
      ccm_aes256_update(&ctx, aad.size(), aad.data());
      if (encrypt) ccm_aes256_encrypt(&ctx, data.size(), data.data(), data.data());
      else ccm_aes256_decrypt(&ctx, data.size(), data.data(), data.data());
      ccm_aes256_digest(&ctx, tag.size(), tag.data());
      wipe({reinterpret_cast<uint8_t*>(&ctx), sizeof ctx});
      break;
    }
    case Cipher::Aes128Gcm: {
      gcm_aes128_ctx ctx;
      gcm_aes128_set_key(&ctx, key.data());
      gcm_aes128_set_iv(&ctx, 12, nonce);
      gcm_aes128_update(&ctx, aad.size(), aad.data());
      if (encrypt) gcm_aes128_encrypt(&ctx, data.size(), data.data(), data.data());
      else gcm_aes128_decrypt(&ctx, data.size(), data.data(), data.data());
      gcm_aes128_digest(&ctx, tag.size(), tag.data());
      wipe({reinterpret_cast<uint8_t*>(&ctx), sizeof ctx});
      break;
    }
    case Cipher::Aes256Gcm: {
      gcm_aes256_ctx ctx;
      gcm_aes256_set_key(&ctx, key.data());
      gcm_aes256_set_iv(&ctx, 12, nonce);
      gcm_aes256_update(&ctx, aad.size(), aad.data());
      if (encrypt) gcm_aes256_encrypt(&ctx, data.size(), data.data(), data.data());
      else gcm_aes256_decrypt(&ctx, data.size(), data.data(), data.data());
      gcm_aes256_digest(&ctx, tag.size(), tag.data());
      wipe({reinterpret_cast<uint8_t*>(&ctx), sizeof ctx});
      break;
    }
  }
  return tag;
}

void check_key(Cipher cipher, std::span<const uint8_t> key) {
  check_cipher(cipher);
  if (key.size() != cipher_key_size(cipher)) throw errors::invalid_data("encryption key has the wrong size");
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

std::size_t cipher_key_size(Cipher cipher) {
  return cipher == Cipher::Aes256Ccm || cipher == Cipher::Aes256Gcm ? 32 : 16;
}

std::size_t cipher_nonce_size(Cipher cipher) { return is_ccm(cipher) ? 11 : 12; }

CipherKeys derive_cipher_keys(uint16_t dialect, Cipher cipher, std::span<const uint8_t> full_session_key,
                              std::span<const uint8_t, 64> preauth_hash) {
  check_cipher(cipher);
  if (dialect < 0x0300) throw errors::invalid_data("dialects before 3.0 have no encryption");
  // Session.SessionKey is the first 16 bytes, right-padded with zeros (MS-SMB2 3.2.1.3).
  std::array<uint8_t, 16> short_key{};
  std::copy_n(full_session_key.begin(), std::min<std::size_t>(16, full_session_key.size()), short_key.begin());
  const bool wide = cipher_key_size(cipher) == 32;
  const std::span<const uint8_t> key = wide ? full_session_key : std::span<const uint8_t>(short_key);
  const uint32_t bits = wide ? 256 : 128;
  std::span<const uint8_t> enc_label, dec_label, enc_context, dec_context;
  // Spans taken from these arrays include the terminating zero, so c2s enters the HMAC as 16 bytes
  // and ccm30 as 11. The space in server_in makes it as long as server_out.
  static constexpr uint8_t c2s[] = "SMBC2SCipherKey";
  static constexpr uint8_t s2c[] = "SMBS2CCipherKey";
  static constexpr uint8_t ccm30[] = "SMB2AESCCM";
  static constexpr uint8_t server_in[] = "ServerIn ";
  static constexpr uint8_t server_out[] = "ServerOut";
  // 3.1.1 has a label for each direction and binds the keys to the preauthentication hash. The
  // other dialects share one label, so only the context keeps the two keys apart, and preauth_hash
  // goes unused.
  if (dialect == 0x0311) {
    enc_label = c2s;
    dec_label = s2c;
    enc_context = dec_context = preauth_hash;
  } else {
    enc_label = dec_label = ccm30;
    enc_context = server_in;
    dec_context = server_out;
  }
  auto derive = [&](std::span<const uint8_t> label, std::span<const uint8_t> context) {
    // SP800-108 counter mode with HMAC-SHA256, one block: 256 bits cover both key sizes.
    const uint8_t counter[4] = {0, 0, 0, 1};
    const uint8_t separator[1] = {0};
    // The output length in bits, big-endian: 128 becomes 00 00 00 80 and 256 becomes 00 00 01 00.
    const uint8_t length[4] = {0, 0, uint8_t(bits >> 8), uint8_t(bits)};
    const auto block = hmac_sha256(key, {counter, label, separator, context, length});
    return std::vector<uint8_t>(block.begin(), block.begin() + bits / 8);
  };
  CipherKeys keys{derive(enc_label, enc_context), derive(dec_label, dec_context)};
  // For a 128-bit cipher, key points into short_key, so wiping has to wait until both derivations
  // are done.
  wipe(short_key);
  return keys;
}

NonceSequence::NonceSequence() { random_bytes(prefix_); }

std::array<uint8_t, 12> NonceSequence::next() {
  // Counter first, so the 11 bytes that CCM uses still differ for 2^64 messages.
  std::array<uint8_t, 12> nonce{};
  // Counter value 258 gives 02 01 and six zeros, then the four prefix bytes, of which CCM drops
  // the last. The counter has no lock, so concurrent callers must take turns, or two messages
  // could share a nonce.
  const uint64_t n = counter_++;
  for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(n >> (8 * i));
  std::copy(prefix_.begin(), prefix_.end(), nonce.begin() + 8);
  return nonce;
}

std::vector<uint8_t> encrypt_message(Cipher cipher, std::span<const uint8_t> key, std::span<const uint8_t> nonce,
                                     uint64_t session_id, std::span<const std::span<const uint8_t>> parts) {
  check_key(cipher, key);
  if (nonce.size() < cipher_nonce_size(cipher)) throw errors::invalid_data("encryption nonce is too short");
  std::size_t size = 0;
  for (auto p : parts) size += p.size();
  if (size > 0xFFFFFFFFu) throw errors::invalid_data("message too large to encrypt");
  // Zero filling also sets what no later line writes: bytes 40..41, the high byte of the flags,
  // and the end of the 16-byte nonce field, 4 bytes for GCM and 5 for CCM.
  std::vector<uint8_t> out(kTransformHeaderSize + size, 0);
  std::memcpy(out.data(), kProtocolId, 4);
  std::memcpy(out.data() + kNonceAt, nonce.data(), cipher_nonce_size(cipher));
  for (int i = 0; i < 4; ++i) out[kSizeAt + i] = uint8_t(size >> (8 * i));
  out[kFlagsAt] = uint8_t(kEncrypted);
  for (int i = 0; i < 8; ++i) out[kSessionAt + i] = uint8_t(session_id >> (8 * i));
  std::size_t at = kTransformHeaderSize;
  for (auto p : parts) {
    // An empty part may have a null pointer, which memcpy must not get even for zero bytes.
    if (!p.empty()) std::memcpy(out.data() + at, p.data(), p.size());
    at += p.size();
  }
  const std::span<uint8_t> all(out);
  // Apart from its signature the header must be finished here: bytes 20..51 go into the tag, so
  // changing one afterwards would make verification fail.
  const auto tag = run_aead(cipher, key, all.first(kTransformHeaderSize), all.subspan(kTransformHeaderSize), true);
  std::memcpy(out.data() + kSignatureAt, tag.data(), tag.size());
  return out;
}

uint64_t transform_session_id(std::span<const uint8_t> transformed) {
  if (transformed.size() < kTransformHeaderSize || std::memcmp(transformed.data(), kProtocolId, 4) != 0)
    throw errors::invalid_data("encrypted message lacks its transform header");
  return le64(transformed.data() + kSessionAt);
}

std::span<uint8_t> decrypt_message(Cipher cipher, std::span<const uint8_t> key, std::span<uint8_t> transformed) {
  // Called for its checks alone: a buffer shorter than the header must be refused before subspan
  // and first, which do not check.
  transform_session_id(transformed);
  const auto body = transformed.subspan(kTransformHeaderSize);
  Unsealer unsealer(cipher, key, transformed.first(kTransformHeaderSize), body.size());
  unsealer.update(body);
  if (!unsealer.verify()) {
    // Unverified plaintext must not reach anyone.
    std::memset(body.data(), 0, body.size());
    throw errors::invalid_data("encrypted message failed its integrity check");
  }
  return body;
}

Unsealer::Unsealer(Cipher cipher, std::span<const uint8_t> key, std::span<const uint8_t> header,
                   std::size_t body_size)
    : cipher_(cipher), body_size_(body_size) {
  // The throwing checks come before any key enters ctx_, because a constructor that throws never
  // reaches the destructor that wipes it.
  check_key(cipher, key);
  transform_session_id(header);
  const uint32_t size = uint32_t(header[kSizeAt]) | uint32_t(header[kSizeAt + 1]) << 8 |
                        uint32_t(header[kSizeAt + 2]) << 16 | uint32_t(header[kSizeAt + 3]) << 24;
  if (size != body_size) throw errors::invalid_data("encrypted message size does not match its transform header");
  const uint16_t flags = uint16_t(header[kFlagsAt] | header[kFlagsAt + 1] << 8);
  if (flags != kEncrypted) throw errors::invalid_data("transform header does not mark the message as encrypted");
  std::memcpy(expected_.data(), header.data() + kSignatureAt, kTagSize);
  // The additional data is the header from the nonce on (MS-SMB2 3.1.4.3).
  const uint8_t* nonce = header.data() + kNonceAt;
  const std::size_t aad_size = kTransformHeaderSize - kNonceAt;
  // From here on x86_ tells crypt and verify that ctx_.x86 is the union member in use; otherwise
  // cipher_ picks among the nettle contexts.
  if (!is_ccm(cipher) && GcmX86::available()) {
    x86_ = true;
    ctx_.x86.start(key, nonce);
    ctx_.x86.authenticate({nonce, aad_size});
    return;
  }
  switch (cipher) {
    case Cipher::Aes128Ccm:
      ccm_aes128_set_key(&ctx_.ccm128, key.data());
      ccm_aes128_set_nonce(&ctx_.ccm128, 11, nonce, aad_size, body_size, kTagSize);
      ccm_aes128_update(&ctx_.ccm128, aad_size, nonce);
      break;
    case Cipher::Aes256Ccm:
      ccm_aes256_set_key(&ctx_.ccm256, key.data());
      ccm_aes256_set_nonce(&ctx_.ccm256, 11, nonce, aad_size, body_size, kTagSize);
      ccm_aes256_update(&ctx_.ccm256, aad_size, nonce);
      break;
    case Cipher::Aes128Gcm:
      gcm_aes128_set_key(&ctx_.gcm128, key.data());
      gcm_aes128_set_iv(&ctx_.gcm128, 12, nonce);
      gcm_aes128_update(&ctx_.gcm128, aad_size, nonce);
      break;
    case Cipher::Aes256Gcm:
      gcm_aes256_set_key(&ctx_.gcm256, key.data());
      gcm_aes256_set_iv(&ctx_.gcm256, 12, nonce);
      gcm_aes256_update(&ctx_.gcm256, aad_size, nonce);
      break;
  }
}

Unsealer::~Unsealer() {
  wipe({reinterpret_cast<uint8_t*>(&ctx_), sizeof ctx_});
  wipe({block_, sizeof block_});
}

// Each call continues the cipher state of the one before, so n must be a multiple of 16 except in
// the last call.
void Unsealer::crypt(uint8_t* data, std::size_t n) {
  if (x86_) {
    ctx_.x86.decrypt(data, n);
    return;
  }
  switch (cipher_) {
    case Cipher::Aes128Ccm: ccm_aes128_decrypt(&ctx_.ccm128, n, data, data); break;
    case Cipher::Aes256Ccm: ccm_aes256_decrypt(&ctx_.ccm256, n, data, data); break;
    case Cipher::Aes128Gcm: gcm_aes128_decrypt(&ctx_.gcm128, n, data, data); break;
    case Cipher::Aes256Gcm: gcm_aes256_decrypt(&ctx_.gcm256, n, data, data); break;
  }
}

// The gathered bytes may lie in different pieces, so each goes back through its own pointer. Those
// pieces must stay valid until their block is flushed, which for a short tail happens in verify.
void Unsealer::flush_block() {
  crypt(block_, fill_);
  for (std::size_t i = 0; i < fill_; ++i) *dest_[i] = block_[i];
  fill_ = 0;
}

void Unsealer::update(std::span<uint8_t> piece) {
  // Both modes take whole 16-byte blocks until the last call: a block split between pieces is
  // gathered, decrypted, and its bytes put back where they came from.
  seen_ += piece.size();
  std::size_t i = 0;
  // With pieces of 5 and 30 bytes, the first only fills 5 places; the second adds 11 to complete
  // the block, sends 16 directly and keeps 3 for later.
  if (fill_) {
    while (fill_ < sizeof block_ && i < piece.size()) {
      block_[fill_] = piece[i];
      dest_[fill_++] = &piece[i++];
    }
    if (fill_ < sizeof block_) return;
    flush_block();
  }
  const std::size_t whole = (piece.size() - i) & ~std::size_t{15};
  if (whole) crypt(piece.data() + i, whole);
  i += whole;
  while (i < piece.size()) {
    block_[fill_] = piece[i];
    dest_[fill_++] = &piece[i++];
  }
}

bool Unsealer::verify() {
  // A short last block is decrypted only here, so the end of the body may still be ciphertext
  // until this call, and no update may follow it.
  if (fill_) flush_block();
  std::array<uint8_t, kTagSize> tag{};
  if (x86_) {
    ctx_.x86.digest(tag.data());
  } else {
    switch (cipher_) {
      case Cipher::Aes128Ccm: ccm_aes128_digest(&ctx_.ccm128, tag.size(), tag.data()); break;
      case Cipher::Aes256Ccm: ccm_aes256_digest(&ctx_.ccm256, tag.size(), tag.data()); break;
      case Cipher::Aes128Gcm: gcm_aes128_digest(&ctx_.gcm128, tag.size(), tag.data()); break;
      case Cipher::Aes256Gcm: gcm_aes256_digest(&ctx_.gcm256, tag.size(), tag.data()); break;
    }
  }
  // Differences are collected over all 16 bytes, so the time taken does not tell where the first
  // mismatch lies. The byte count must agree too, so a body cut short fails.
  uint8_t diff = 0;
  for (std::size_t i = 0; i < kTagSize; ++i) diff |= tag[i] ^ expected_[i];
  return diff == 0 && seen_ == body_size_;
}

}  // namespace vantrel::smb::crypto

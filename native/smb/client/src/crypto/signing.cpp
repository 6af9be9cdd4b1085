#include "crypto/signing.hpp"

#include <nettle/cmac.h>
#include <nettle/gcm.h>
#include <nettle/hmac.h>

#include <algorithm>
#include <cstring>

#include "crypto/cmac_x86.hpp"
#include "crypto/gcm_x86.hpp"
#include "error_texts.hpp"

namespace vantrel::smb::crypto {

namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kSignatureOffset = 48;
constexpr std::size_t kSignatureSize = 16;

// Walks the parts in order, presenting the signature field as zeros (MS-SMB2 3.1.4.1 step 1)
// without touching the caller's buffers.
template <typename Feed>
void feed_message(std::span<const std::span<const uint8_t>> parts, Feed&& feed) {
  static constexpr uint8_t zeros[kSignatureSize] = {};
  std::size_t pos = 0;  // offset of the current part within the message
  for (auto part : parts) {
    std::size_t i = 0;
    while (i < part.size()) {
      const std::size_t at = pos + i;
      if (at >= kSignatureOffset && at < kSignatureOffset + kSignatureSize) {
        const std::size_t n = std::min(kSignatureOffset + kSignatureSize - at, part.size() - i);
        feed(std::span<const uint8_t>(zeros, n));
        i += n;
      } else {
        std::size_t n = part.size() - i;
        if (at < kSignatureOffset) n = std::min(n, kSignatureOffset - at);
        feed(part.subspan(i, n));
        i += n;
      }
    }
    pos += part.size();
  }
}

uint64_t le64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// The first 64 bytes, gathered from however many parts hold them.
std::array<uint8_t, kHeaderSize> header_of(std::span<const std::span<const uint8_t>> parts) {
  std::array<uint8_t, kHeaderSize> h{};
  std::size_t have = 0;
  for (auto part : parts) {
    const std::size_t n = std::min(part.size(), kHeaderSize - have);
    if (n) std::memcpy(h.data() + have, part.data(), n);
    have += n;
    if (have == kHeaderSize) return h;
  }
  throw errors::invalid_data("SMB2 message shorter than its header");
}

// GCM takes associated data in whole 16-byte blocks until the last call; gather the
// scattered parts into blocks and pass long aligned runs straight through.
class GmacFeeder {
 public:
  explicit GmacFeeder(gcm_aes128_ctx* ctx) : ctx_(ctx) {}
  void operator()(std::span<const uint8_t> data) {
    if (fill_) {
      const std::size_t n = std::min<std::size_t>(GCM_BLOCK_SIZE - fill_, data.size());
      std::memcpy(block_ + fill_, data.data(), n);
      fill_ += n;
      data = data.subspan(n);
      if (fill_ < GCM_BLOCK_SIZE) return;
      gcm_aes128_update(ctx_, GCM_BLOCK_SIZE, block_);
      fill_ = 0;
    }
    const std::size_t whole = data.size() - data.size() % GCM_BLOCK_SIZE;
    if (whole) gcm_aes128_update(ctx_, whole, data.data());
    fill_ = data.size() - whole;
    if (fill_) std::memcpy(block_, data.data() + whole, fill_);
  }
  void finish() {
    if (fill_) gcm_aes128_update(ctx_, fill_, block_);
    fill_ = 0;
  }

 private:
  gcm_aes128_ctx* ctx_;
  uint8_t block_[GCM_BLOCK_SIZE];
  std::size_t fill_ = 0;
};

// The same for the x86-64 GHASH, which takes whole blocks until its last call.
class WideGmacFeeder {
 public:
  explicit WideGmacFeeder(GcmX86* gcm) : gcm_(gcm) {}
  void operator()(std::span<const uint8_t> data) {
    if (fill_) {
      const std::size_t n = std::min<std::size_t>(16 - fill_, data.size());
      std::memcpy(block_ + fill_, data.data(), n);
      fill_ += n;
      data = data.subspan(n);
      if (fill_ < 16) return;
      gcm_->authenticate(std::span<const uint8_t>(block_, 16));
      fill_ = 0;
    }
    const std::size_t whole = data.size() - data.size() % 16;
    if (whole) gcm_->authenticate(data.first(whole));
    fill_ = data.size() - whole;
    if (fill_) std::memcpy(block_, data.data() + whole, fill_);
  }
  void finish() {
    if (fill_) gcm_->authenticate(std::span<const uint8_t>(block_, fill_));
    fill_ = 0;
  }

 private:
  GcmX86* gcm_;
  uint8_t block_[16];
  std::size_t fill_ = 0;
};

}  // namespace

std::array<uint8_t, 16> compute_signature(SigningAlgorithm alg, std::span<const uint8_t> key,
                                          std::span<const std::span<const uint8_t>> parts) {
  const auto header = header_of(parts);
  std::array<uint8_t, 16> sig{};
  switch (alg) {
    case SigningAlgorithm::HmacSha256: {
      // 2.0.2 and 2.1: the first 16 bytes of HMAC-SHA256 keyed with the session key.
      hmac_sha256_ctx ctx;
      hmac_sha256_set_key(&ctx, key.size(), key.data());
      feed_message(parts, [&](std::span<const uint8_t> d) { hmac_sha256_update(&ctx, d.size(), d.data()); });
      hmac_sha256_digest(&ctx, sig.size(), sig.data());
      return sig;
    }
    case SigningAlgorithm::AesCmac: {
      if (key.size() != 16) throw errors::invalid_data("AES-CMAC signing key is not 16 bytes");
      if (CmacX86::available()) {
        CmacX86 cmac;
        cmac.start(key);
        feed_message(parts, [&](std::span<const uint8_t> d) { cmac.update(d); });
        cmac.digest(sig.data());
        return sig;
      }
      cmac_aes128_ctx ctx;
      cmac_aes128_set_key(&ctx, key.data());
      feed_message(parts, [&](std::span<const uint8_t> d) { cmac_aes128_update(&ctx, d.size(), d.data()); });
      cmac_aes128_digest(&ctx, sig.size(), sig.data());
      return sig;
    }
    case SigningAlgorithm::AesGmac: {
      if (key.size() != 16) throw errors::invalid_data("AES-GMAC signing key is not 16 bytes");
      // Nonce (MS-SMB2 3.1.4.1): MessageId, then a word whose bit 0 marks the server as sender
      // (SMB2_FLAGS_SERVER_TO_REDIR) and bit 1 a CANCEL request.
      const uint32_t flags = le32(header.data() + 16);
      const uint16_t command = uint16_t(header[12] | header[13] << 8);
      const bool from_server = flags & 0x1;
      uint8_t nonce[12] = {};
      const uint64_t message_id = le64(header.data() + 24);
      for (int i = 0; i < 8; ++i) nonce[i] = uint8_t(message_id >> (8 * i));
      nonce[8] = uint8_t((from_server ? 0x1 : 0) | (!from_server && command == 0x000C ? 0x2 : 0));
      if (GcmX86::available()) {
        // GHASH eight or sixteen blocks a reduction: nettle's one at a time held a signed
        // stream to a third of a sealed one
        GcmX86 gcm;
        gcm.start(key, nonce);
        WideGmacFeeder feeder(&gcm);
        feed_message(parts, [&](std::span<const uint8_t> d) { feeder(d); });
        feeder.finish();
        gcm.digest(sig.data());
        return sig;
      }
      gcm_aes128_ctx ctx;
      gcm_aes128_set_key(&ctx, key.data());
      gcm_aes128_set_iv(&ctx, sizeof nonce, nonce);
      // GMAC is GCM over associated data only, with nothing to encrypt (RFC 4543).
      GmacFeeder feeder(&ctx);
      feed_message(parts, [&](std::span<const uint8_t> d) { feeder(d); });
      feeder.finish();
      gcm_aes128_digest(&ctx, sig.size(), sig.data());
      return sig;
    }
  }
  throw errors::invalid_data("unknown signing algorithm");
}

bool signature_matches(const std::array<uint8_t, 16>& computed, std::span<const uint8_t> header) {
  if (header.size() < kSignatureOffset + kSignatureSize) return false;
  uint8_t diff = 0;
  for (std::size_t i = 0; i < kSignatureSize; ++i) diff |= computed[i] ^ header[kSignatureOffset + i];
  return diff == 0;
}

}  // namespace vantrel::smb::crypto

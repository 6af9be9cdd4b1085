#include "crypto/cmac_x86.hpp"

#include <algorithm>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>

#include "crypto/aes_x86.hpp"
#endif

namespace vantrel::smb::crypto {

#if defined(__x86_64__)

#define CMAC_TARGET __attribute__((target("aes,sse4.1")))

namespace {

CMAC_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
CMAC_TARGET inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

CMAC_TARGET inline __m128i encrypt(const __m128i* rk, __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
#pragma GCC unroll 9
  for (int r = 1; r < 10; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[10]);
}

// The subkey doubling of RFC 4493 2.3: a left shift by one bit of the 128-bit big-endian value,
// with 0x87 folded in when a bit falls off.
void double_block(const uint8_t in[16], uint8_t out[16]) {
  const uint8_t carry = in[0] >> 7;
  for (int i = 0; i < 15; ++i) out[i] = uint8_t(in[i] << 1 | in[i + 1] >> 7);
  out[15] = uint8_t(in[15] << 1) ^ (carry ? 0x87 : 0);
}

}  // namespace

bool CmacX86::available() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("sse4.1");
  }();
  return ok;
}

CMAC_TARGET void CmacX86::start(std::span<const uint8_t> key) {
  __m128i rk[11];
  aes_x86::expand_key128(key.data(), rk);
  for (int r = 0; r <= 10; ++r) store(round_keys_[r], rk[r]);
  alignas(16) uint8_t l[16];
  store(l, encrypt(rk, _mm_setzero_si128()));
  double_block(l, k1_);
  double_block(k1_, k2_);
  store(state_, _mm_setzero_si128());
  held_size_ = 0;
}

CMAC_TARGET void CmacX86::update(std::span<const uint8_t> data) {
  if (data.empty()) return;
  __m128i rk[11];
  for (int r = 0; r <= 10; ++r) rk[r] = load(round_keys_[r]);
  __m128i x = load(state_);
  std::size_t i = 0;
  // fill the held block; once more bytes follow it, it is not the last and joins the chain
  if (held_size_ < 16) {
    const std::size_t n = std::min<std::size_t>(16 - held_size_, data.size());
    std::memcpy(held_ + held_size_, data.data(), n);
    held_size_ += n;
    i = n;
  }
  if (i < data.size()) {
    x = encrypt(rk, _mm_xor_si128(x, load(held_)));
    // every whole block but the one that ends the data, which is held in case it is the last
    for (; i + 16 < data.size(); i += 16) x = encrypt(rk, _mm_xor_si128(x, load(data.data() + i)));
    held_size_ = data.size() - i;
    std::memcpy(held_, data.data() + i, held_size_);
  }
  store(state_, x);
}

CMAC_TARGET void CmacX86::digest(uint8_t tag[16]) {
  __m128i rk[11];
  for (int r = 0; r <= 10; ++r) rk[r] = load(round_keys_[r]);
  alignas(16) uint8_t last[16] = {};
  std::memcpy(last, held_, held_size_);
  __m128i m;
  if (held_size_ == 16) {
    m = _mm_xor_si128(load(last), load(k1_));
  } else {
    last[held_size_] = 0x80;  // padding 10*
    m = _mm_xor_si128(load(last), load(k2_));
  }
  store(tag, encrypt(rk, _mm_xor_si128(load(state_), m)));
}

#else

bool CmacX86::available() { return false; }
void CmacX86::start(std::span<const uint8_t>) {}
void CmacX86::update(std::span<const uint8_t>) {}
void CmacX86::digest(uint8_t*) {}

#endif

}  // namespace vantrel::smb::crypto

#include "crypto/gcm_x86.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>

#include "crypto/aes_x86.hpp"
#endif

namespace vantrel::smb::crypto {

#if defined(__x86_64__)

// Only these functions use the instructions; the rest of the build stays baseline x86-64.
#define GCM_TARGET __attribute__((target("aes,pclmul,ssse3,sse4.1")))
#define GCM_TARGET_WIDE __attribute__((target("aes,pclmul,ssse3,sse4.1,avx2,vaes,vpclmulqdq")))

namespace {

constexpr int kWide = 8;  // blocks per pass: keeps the AES units busy and reduces GHASH once per pass
constexpr int kPowers = 16;  // H^1..H^16: sixteen blocks per pass where 256-bit AES is there

GCM_TARGET inline __m128i load(const uint8_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); }
GCM_TARGET inline void store(uint8_t* p, __m128i v) { _mm_storeu_si128(reinterpret_cast<__m128i*>(p), v); }

// GHASH works on blocks with their bytes reversed (the carry-less multiply wants the bits in
// the other order; the shift in reduce() finishes the reflection).
GCM_TARGET inline __m128i reverse(__m128i x) {
  return _mm_shuffle_epi8(x, _mm_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15));
}

// 256-bit product a*b added into hi:lo, not yet reduced: products of several blocks are summed
// first and reduced once (the reduction is linear).
GCM_TARGET inline void multiply_add(__m128i a, __m128i b, __m128i& lo, __m128i& hi) {
  const __m128i low = _mm_clmulepi64_si128(a, b, 0x00);
  const __m128i high = _mm_clmulepi64_si128(a, b, 0x11);
  const __m128i mid = _mm_xor_si128(_mm_clmulepi64_si128(a, b, 0x10), _mm_clmulepi64_si128(a, b, 0x01));
  lo = _mm_xor_si128(lo, _mm_xor_si128(low, _mm_slli_si128(mid, 8)));
  hi = _mm_xor_si128(hi, _mm_xor_si128(high, _mm_srli_si128(mid, 8)));
}

// hi:lo shifted left by one bit, then reduced modulo x^128 + x^7 + x^2 + x + 1 (Intel's
// "Carry-Less Multiplication Instruction and its Usage for Computing the GCM Mode", algorithm 5).
GCM_TARGET inline __m128i reduce(__m128i lo, __m128i hi) {
  __m128i carry_lo = _mm_srli_epi32(lo, 31);
  __m128i carry_hi = _mm_srli_epi32(hi, 31);
  lo = _mm_slli_epi32(lo, 1);
  hi = _mm_slli_epi32(hi, 1);
  const __m128i across = _mm_srli_si128(carry_lo, 12);
  carry_hi = _mm_slli_si128(carry_hi, 4);
  carry_lo = _mm_slli_si128(carry_lo, 4);
  lo = _mm_or_si128(lo, carry_lo);
  hi = _mm_or_si128(_mm_or_si128(hi, carry_hi), across);

  __m128i a = _mm_xor_si128(_mm_xor_si128(_mm_slli_epi32(lo, 31), _mm_slli_epi32(lo, 30)), _mm_slli_epi32(lo, 25));
  const __m128i a_high = _mm_srli_si128(a, 4);
  a = _mm_slli_si128(a, 12);
  lo = _mm_xor_si128(lo, a);
  __m128i b = _mm_xor_si128(_mm_xor_si128(_mm_srli_epi32(lo, 1), _mm_srli_epi32(lo, 2)), _mm_srli_epi32(lo, 7));
  b = _mm_xor_si128(b, a_high);
  lo = _mm_xor_si128(lo, b);
  return _mm_xor_si128(hi, lo);
}

GCM_TARGET inline __m128i multiply(__m128i a, __m128i b) {
  __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
  multiply_add(a, b, lo, hi);
  return reduce(lo, hi);
}

using aes_x86::prefix_xor;

// One step of the AES-256 schedule: the next two round keys from the previous two.
template <int Rcon>
GCM_TARGET inline void next_keys256(__m128i& a, __m128i& b) {
  a = _mm_xor_si128(prefix_xor(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, Rcon), 0xff));
  b = _mm_xor_si128(prefix_xor(b), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(a, 0), 0xaa));
}

GCM_TARGET inline __m128i encrypt_block(const __m128i* rk, int rounds, __m128i x) {
  x = _mm_xor_si128(x, rk[0]);
  for (int r = 1; r < rounds; ++r) x = _mm_aesenc_si128(x, rk[r]);
  return _mm_aesenclast_si128(x, rk[rounds]);
}

GCM_TARGET inline __m128i counter_block(__m128i nonce, uint32_t counter) {
  return _mm_insert_epi32(nonce, static_cast<int>(__builtin_bswap32(counter)), 3);
}

}  // namespace

bool GcmX86::available() {
  static const bool ok = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul") && __builtin_cpu_supports("ssse3") &&
           __builtin_cpu_supports("sse4.1");
  }();
  return ok;
}

GCM_TARGET void GcmX86::start(std::span<const uint8_t> key, const uint8_t* nonce) {
  __m128i rk[15];
  if (key.size() == 32) {
    rounds_ = 14;
    __m128i a = load(key.data()), b = load(key.data() + 16);
    rk[0] = a;
    rk[1] = b;
    next_keys256<0x01>(a, b), rk[2] = a, rk[3] = b;
    next_keys256<0x02>(a, b), rk[4] = a, rk[5] = b;
    next_keys256<0x04>(a, b), rk[6] = a, rk[7] = b;
    next_keys256<0x08>(a, b), rk[8] = a, rk[9] = b;
    next_keys256<0x10>(a, b), rk[10] = a, rk[11] = b;
    next_keys256<0x20>(a, b), rk[12] = a, rk[13] = b;
    rk[14] = _mm_xor_si128(prefix_xor(a), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(b, 0x40), 0xff));
  } else {
    rounds_ = 10;
    aes_x86::expand_key128(key.data(), rk);
  }
  for (int r = 0; r <= rounds_; ++r) store(round_keys_[r], rk[r]);

  const __m128i h = reverse(encrypt_block(rk, rounds_, _mm_setzero_si128()));
  __m128i power = h;
  store(h_powers_[0], h);
  for (int i = 1; i < kPowers; ++i) {
    power = multiply(power, h);
    store(h_powers_[i], power);
  }
  std::memset(nonce_, 0, sizeof nonce_);
  std::memcpy(nonce_, nonce, 12);
  store(first_block_, encrypt_block(rk, rounds_, counter_block(load(nonce_), 1)));
  store(hash_, _mm_setzero_si128());
  counter_ = 2;
  aad_bytes_ = 0;
  data_bytes_ = 0;
}

// The bulk: passes of eight blocks. Rounds is a constant so that the compiler keeps the eight
// blocks in registers through every round.
template <int Rounds>
GCM_TARGET static std::size_t decrypt_wide(const __m128i* rk, const uint8_t (*h_powers)[16], __m128i nonce,
                                           uint32_t& counter, __m128i& x, uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 * kWide <= n; i += 16 * kWide) {
    __m128i c[kWide], k[kWide];
#pragma GCC unroll 8
    for (int j = 0; j < kWide; ++j) {
      c[j] = load(data + i + 16 * j);
      k[j] = _mm_xor_si128(counter_block(nonce, counter + uint32_t(j)), rk[0]);
    }
    counter += kWide;
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
      const __m128i key = rk[r];
#pragma GCC unroll 8
      for (int j = 0; j < kWide; ++j) k[j] = _mm_aesenc_si128(k[j], key);
    }
    // GHASH of the eight ciphertext blocks: (x + c0)H^8 + c1 H^7 + ... + c7 H, reduced once
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    multiply_add(_mm_xor_si128(x, reverse(c[0])), load(h_powers[kWide - 1]), lo, hi);
#pragma GCC unroll 8
    for (int j = 1; j < kWide; ++j) multiply_add(reverse(c[j]), load(h_powers[kWide - 1 - j]), lo, hi);
    x = reduce(lo, hi);
#pragma GCC unroll 8
    for (int j = 0; j < kWide; ++j) store(data + i + 16 * j, _mm_xor_si128(c[j], _mm_aesenclast_si128(k[j], rk[Rounds])));
  }
  return i;
}

GCM_TARGET_WIDE inline __m256i reverse2(__m256i x) {
  const __m256i mask = _mm256_set_epi8(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                       0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15);
  return _mm256_shuffle_epi8(x, mask);
}

GCM_TARGET_WIDE inline void multiply_add2(__m256i a, __m256i b, __m256i& lo, __m256i& hi) {
  const __m256i low = _mm256_clmulepi64_epi128(a, b, 0x00);
  const __m256i high = _mm256_clmulepi64_epi128(a, b, 0x11);
  const __m256i mid = _mm256_xor_si256(_mm256_clmulepi64_epi128(a, b, 0x10), _mm256_clmulepi64_epi128(a, b, 0x01));
  lo = _mm256_xor_si256(lo, _mm256_xor_si256(low, _mm256_bslli_epi128(mid, 8)));
  hi = _mm256_xor_si256(hi, _mm256_xor_si256(high, _mm256_bsrli_epi128(mid, 8)));
}

// Two blocks per instruction with the 256-bit AES and carry-less multiply (VAES, VPCLMULQDQ),
// sixteen blocks per pass; `h_pairs[k]` holds H^(2k+2) in its low half and H^(2k+1) in its high.
template <int Rounds>
GCM_TARGET_WIDE static std::size_t decrypt_wide2(const __m128i* rk128, const __m256i* h_pairs, __m128i nonce,
                                                 uint32_t& counter, __m128i& x, uint8_t* data, std::size_t n) {
  constexpr int kPairs = 8;
  __m256i rk[Rounds + 1];
  for (int r = 0; r <= Rounds; ++r) rk[r] = _mm256_broadcastsi128_si256(rk128[r]);
  const __m256i nonce2 = _mm256_broadcastsi128_si256(nonce);
  std::size_t i = 0;
  for (; i + 32 * kPairs <= n; i += 32 * kPairs) {
    __m256i c[kPairs], k[kPairs];
#pragma GCC unroll 8
    for (int j = 0; j < kPairs; ++j) {
      c[j] = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32 * j));
      const uint32_t a = __builtin_bswap32(counter + uint32_t(2 * j)), b = __builtin_bswap32(counter + uint32_t(2 * j + 1));
      k[j] = _mm256_xor_si256(_mm256_insert_epi32(_mm256_insert_epi32(nonce2, int(a), 3), int(b), 7), rk[0]);
    }
    counter += 2 * kPairs;
#pragma GCC unroll 14
    for (int r = 1; r < Rounds; ++r) {
#pragma GCC unroll 8
      for (int j = 0; j < kPairs; ++j) k[j] = _mm256_aesenc_epi128(k[j], rk[r]);
    }
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    // the running hash joins the first block: x sits in the low half only
    multiply_add2(_mm256_xor_si256(reverse2(c[0]), _mm256_zextsi128_si256(x)), h_pairs[kPairs - 1], lo, hi);
#pragma GCC unroll 8
    for (int j = 1; j < kPairs; ++j) multiply_add2(reverse2(c[j]), h_pairs[kPairs - 1 - j], lo, hi);
    x = reduce(_mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
               _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)));
#pragma GCC unroll 8
    for (int j = 0; j < kPairs; ++j)
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(data + i + 32 * j),
                          _mm256_xor_si256(c[j], _mm256_aesenclast_epi128(k[j], rk[Rounds])));
  }
  return i;
}

GCM_TARGET_WIDE static void pair_powers(const uint8_t (*h_powers)[16], __m256i* pairs) {
  for (int k = 0; k < 8; ++k) pairs[k] = _mm256_set_m128i(load(h_powers[2 * k]), load(h_powers[2 * k + 1]));
}

static bool wide_available() {
  static const bool ok = [] {
    __builtin_cpu_init();
    // avx2 also tells that the system saves the 256-bit registers; not every compiler knows the
    // names of the other two, so they come from CPUID leaf 7 (ECX bits 9 and 10)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__builtin_cpu_supports("avx2") || !__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return (c & (1u << 9)) && (c & (1u << 10));
  }();
  return ok;
}

// GHASH alone with the 256-bit carry-less multiply: sixteen blocks per reduction.
GCM_TARGET_WIDE static std::size_t ghash_wide2(const __m256i* h_pairs, __m128i& x, const uint8_t* data, std::size_t n) {
  constexpr int kPairs = 8;
  std::size_t i = 0;
  for (; i + 32 * kPairs <= n; i += 32 * kPairs) {
    __m256i lo = _mm256_setzero_si256(), hi = _mm256_setzero_si256();
    const __m256i first = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i));
    multiply_add2(_mm256_xor_si256(reverse2(first), _mm256_zextsi128_si256(x)), h_pairs[kPairs - 1], lo, hi);
#pragma GCC unroll 8
    for (int j = 1; j < kPairs; ++j)
      multiply_add2(reverse2(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(data + i + 32 * j))),
                    h_pairs[kPairs - 1 - j], lo, hi);
    x = reduce(_mm_xor_si128(_mm256_castsi256_si128(lo), _mm256_extracti128_si256(lo, 1)),
               _mm_xor_si128(_mm256_castsi256_si128(hi), _mm256_extracti128_si256(hi, 1)));
  }
  return i;
}

// GHASH alone (GMAC, and the additional data of GCM), eight blocks per reduction.
GCM_TARGET static std::size_t ghash_wide(const uint8_t (*h_powers)[16], __m128i& x, const uint8_t* data, std::size_t n) {
  std::size_t i = 0;
  for (; i + 16 * kWide <= n; i += 16 * kWide) {
    __m128i lo = _mm_setzero_si128(), hi = _mm_setzero_si128();
    multiply_add(_mm_xor_si128(x, reverse(load(data + i))), load(h_powers[kWide - 1]), lo, hi);
#pragma GCC unroll 8
    for (int j = 1; j < kWide; ++j) multiply_add(reverse(load(data + i + 16 * j)), load(h_powers[kWide - 1 - j]), lo, hi);
    x = reduce(lo, hi);
  }
  return i;
}

GCM_TARGET void GcmX86::authenticate(std::span<const uint8_t> aad) {
  const __m128i h = load(h_powers_[0]);
  __m128i x = load(hash_);
  std::size_t i = 0;
  if (wide_available() && aad.size() >= 256) {
    __m256i pairs[8];
    pair_powers(h_powers_, pairs);
    i = ghash_wide2(pairs, x, aad.data(), aad.size());
  }
  i += ghash_wide(h_powers_, x, aad.data() + i, aad.size() - i);
  for (; i + 16 <= aad.size(); i += 16) x = multiply(_mm_xor_si128(x, reverse(load(aad.data() + i))), h);
  if (i < aad.size()) {
    alignas(16) uint8_t last[16] = {};
    std::memcpy(last, aad.data() + i, aad.size() - i);
    x = multiply(_mm_xor_si128(x, reverse(load(last))), h);
  }
  store(hash_, x);
  aad_bytes_ += aad.size();
}

GCM_TARGET void GcmX86::decrypt(uint8_t* data, std::size_t n) {
  __m128i rk[15];
  for (int r = 0; r <= rounds_; ++r) rk[r] = load(round_keys_[r]);
  const __m128i nonce = load(nonce_);
  __m128i x = load(hash_);
  std::size_t i = 0;
  if (wide_available() && n >= 256) {
    __m256i pairs[8];
    pair_powers(h_powers_, pairs);
    i = rounds_ == 14 ? decrypt_wide2<14>(rk, pairs, nonce, counter_, x, data, n)
                      : decrypt_wide2<10>(rk, pairs, nonce, counter_, x, data, n);
  }
  i += rounds_ == 14 ? decrypt_wide<14>(rk, h_powers_, nonce, counter_, x, data + i, n - i)
                     : decrypt_wide<10>(rk, h_powers_, nonce, counter_, x, data + i, n - i);
  const __m128i h = load(h_powers_[0]);
  for (; i < n; i += 16) {
    const std::size_t len = n - i < 16 ? n - i : 16;
    alignas(16) uint8_t block[16] = {};
    std::memcpy(block, data + i, len);  // a short last block counts as padded with zeros
    const __m128i c = load(block);
    x = multiply(_mm_xor_si128(x, reverse(c)), h);
    store(block, _mm_xor_si128(c, encrypt_block(rk, rounds_, counter_block(nonce, counter_++))));
    std::memcpy(data + i, block, len);
  }
  store(hash_, x);
  data_bytes_ += n;
}

GCM_TARGET void GcmX86::digest(uint8_t tag[16]) {
  alignas(16) uint8_t lengths[16];
  const uint64_t aad_bits = aad_bytes_ * 8, data_bits = data_bytes_ * 8;
  for (int i = 0; i < 8; ++i) {
    lengths[i] = uint8_t(aad_bits >> (56 - 8 * i));
    lengths[8 + i] = uint8_t(data_bits >> (56 - 8 * i));
  }
  const __m128i x = multiply(_mm_xor_si128(load(hash_), reverse(load(lengths))), load(h_powers_[0]));
  store(tag, _mm_xor_si128(reverse(x), load(first_block_)));
}

#else

bool GcmX86::available() { return false; }
void GcmX86::start(std::span<const uint8_t>, const uint8_t*) {}
void GcmX86::authenticate(std::span<const uint8_t>) {}
void GcmX86::decrypt(uint8_t*, std::size_t) {}
void GcmX86::digest(uint8_t*) {}

#endif

}  // namespace vantrel::smb::crypto

#pragma once
// The AES key schedule on the AES instructions, shared by the sealing (GCM) and signing (CMAC)
// code. Included only where __x86_64__ is defined; callers' own target attributes include "aes".

#include <immintrin.h>

#include <cstdint>

namespace vantrel::smb::crypto::aes_x86 {

#define VANTREL_AES_KEY_TARGET __attribute__((target("aes")))

// Each 32-bit word xored with the words before it: the running xor of a key schedule step.
VANTREL_AES_KEY_TARGET inline __m128i prefix_xor(__m128i k) {
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  k = _mm_xor_si128(k, _mm_slli_si128(k, 4));
  return _mm_xor_si128(k, _mm_slli_si128(k, 4));
}

template <int Rcon>
VANTREL_AES_KEY_TARGET inline __m128i next_key128(__m128i k) {
  return _mm_xor_si128(prefix_xor(k), _mm_shuffle_epi32(_mm_aeskeygenassist_si128(k, Rcon), 0xff));
}

// The eleven round keys of AES-128 from its 16-byte key.
VANTREL_AES_KEY_TARGET inline void expand_key128(const uint8_t* key, __m128i rk[11]) {
  rk[0] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(key));
  rk[1] = next_key128<0x01>(rk[0]);
  rk[2] = next_key128<0x02>(rk[1]);
  rk[3] = next_key128<0x04>(rk[2]);
  rk[4] = next_key128<0x08>(rk[3]);
  rk[5] = next_key128<0x10>(rk[4]);
  rk[6] = next_key128<0x20>(rk[5]);
  rk[7] = next_key128<0x40>(rk[6]);
  rk[8] = next_key128<0x80>(rk[7]);
  rk[9] = next_key128<0x1b>(rk[8]);
  rk[10] = next_key128<0x36>(rk[9]);
}

#undef VANTREL_AES_KEY_TARGET

}  // namespace vantrel::smb::crypto::aes_x86

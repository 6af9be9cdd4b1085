// SMB2 message signatures (MS-SMB2 3.1.4.1 signing, 3.1.5.1 verification).
#pragma once

#include <array>
#include <cstdint>
#include <span>

namespace vantrel::smb::crypto {

enum class SigningAlgorithm { HmacSha256, AesCmac, AesGmac };

// Signature of one message given as consecutive parts; parts[0] starts with the 64-byte SMB2
// header, whose signature field (bytes 48..63) is taken as zero whatever it holds. The parts
// are fed incrementally, so a payload received straight into a caller's buffer is never copied.
// Throws Error (InvalidData) when the parts hold less than a header or the key has the wrong size.
std::array<uint8_t, 16> compute_signature(SigningAlgorithm alg, std::span<const uint8_t> key,
                                          std::span<const std::span<const uint8_t>> parts);

// Constant-time comparison of the computed signature with the header's signature field.
bool signature_matches(const std::array<uint8_t, 16>& computed, std::span<const uint8_t> header);

}  // namespace vantrel::smb::crypto

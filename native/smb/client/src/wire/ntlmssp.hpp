// NTLMSSP messages (MS-NLMP 2.2.1): NEGOTIATE and AUTHENTICATE out, CHALLENGE in, and the AV
// pairs of the target information (MS-NLMP 2.2.2.1). Decoders are bounds-checked and throw
// Error (InvalidData) on anything malformed.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::smb::wire::ntlmssp {

// NegotiateFlags (MS-NLMP 2.2.2.5)
inline constexpr uint32_t kNegotiateUnicode = 0x00000001;
inline constexpr uint32_t kNegotiateOem = 0x00000002;
inline constexpr uint32_t kRequestTarget = 0x00000004;
inline constexpr uint32_t kNegotiateSign = 0x00000010;
inline constexpr uint32_t kNegotiateSeal = 0x00000020;
inline constexpr uint32_t kNegotiateLmKey = 0x00000080;
inline constexpr uint32_t kNegotiateNtlm = 0x00000200;
inline constexpr uint32_t kNegotiateAnonymous = 0x00000800;
inline constexpr uint32_t kNegotiateAlwaysSign = 0x00008000;
inline constexpr uint32_t kNegotiateExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kNegotiateTargetInfo = 0x00800000;
inline constexpr uint32_t kNegotiateVersion = 0x02000000;
inline constexpr uint32_t kNegotiate128 = 0x20000000;
inline constexpr uint32_t kNegotiateKeyExchange = 0x40000000;
inline constexpr uint32_t kNegotiate56 = 0x80000000;

// AV pair ids (MS-NLMP 2.2.2.1)
enum class AvId : uint16_t {
  Eol = 0,
  NbComputerName = 1,
  NbDomainName = 2,
  DnsComputerName = 3,
  DnsDomainName = 4,
  DnsTreeName = 5,
  Flags = 6,
  Timestamp = 7,
  SingleHost = 8,
  TargetName = 9,
  ChannelBindings = 10,
};
// MsvAvFlags bit: the AUTHENTICATE message carries a MIC.
inline constexpr uint32_t kAvFlagMicPresent = 0x00000002;

struct AvPair {
  AvId id;
  std::vector<uint8_t> value;
  bool operator==(const AvPair&) const = default;
};

// Parses AV pairs up to MsvAvEol (which is not returned). A list that ends without MsvAvEol
// at the end of the buffer is accepted; a pair running past the buffer is not.
std::vector<AvPair> decode_av_pairs(std::span<const uint8_t> data);
// Encodes the pairs followed by MsvAvEol.
std::vector<uint8_t> encode_av_pairs(const std::vector<AvPair>& pairs);

// The 8-byte VERSION structure (MS-NLMP 2.2.2.10) this client sends: informational only.
inline constexpr std::array<uint8_t, 8> kVersion = {10, 0, 0, 0, 0, 0, 0, 0x0F};

// NEGOTIATE_MESSAGE (MS-NLMP 2.2.1.1) without domain or workstation.
std::vector<uint8_t> encode_negotiate(uint32_t flags);

// CHALLENGE_MESSAGE (MS-NLMP 2.2.1.2).
struct Challenge {
  uint32_t flags = 0;
  std::array<uint8_t, 8> server_challenge{};
  std::vector<uint8_t> target_name;  // as sent (UTF-16LE when Unicode was negotiated)
  std::vector<uint8_t> target_info;  // raw AV pairs, empty when absent
  std::vector<AvPair> av_pairs;      // target_info parsed
};
Challenge decode_challenge(std::span<const uint8_t> message);

// AUTHENTICATE_MESSAGE (MS-NLMP 2.2.1.3). Names are UTF-16LE. The 16-byte MIC field at
// kMicOffset is always laid out (zero here); the caller computes and fills it in.
struct Authenticate {
  uint32_t flags = 0;
  std::vector<uint8_t> lm_response;
  std::vector<uint8_t> nt_response;
  std::vector<uint8_t> domain;
  std::vector<uint8_t> user;
  std::vector<uint8_t> workstation;
  std::vector<uint8_t> encrypted_session_key;
};
inline constexpr std::size_t kMicOffset = 72;
std::vector<uint8_t> encode_authenticate(const Authenticate& msg);
// For tests and fuzzing: reads an AUTHENTICATE message back.
Authenticate decode_authenticate(std::span<const uint8_t> message);

}  // namespace vantrel::smb::wire::ntlmssp

/*
 * Converts NTLMSSP messages between bytes and structs. Each message has a fixed part with
 * little-endian numbers and length/offset descriptors, and a payload the descriptors point into.
 * Encoders size the fixed part first, fill it in by absolute position and append payload behind
 * it. Decoders of whole messages call check_header before anything else, because the get16 and
 * get32 reads that follow rely on the minimum size it has established.
 */
#include "wire/ntlmssp.hpp"

#include <cstring>
#include <string>
#include <string_view>

#include "error_texts.hpp"

namespace vantrel::smb::wire::ntlmssp {

namespace {

// The closing zero is part of the signature, so all 8 bytes are compared and copied.
constexpr uint8_t kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};
constexpr uint32_t kTypeNegotiate = 1;
constexpr uint32_t kTypeChallenge = 2;
constexpr uint32_t kTypeAuthenticate = 3;

// Reads without a bounds check; the caller must have made sure that at + 1 lies inside d. The same
// goes for get32 and its four bytes.
uint16_t get16(std::span<const uint8_t> d, std::size_t at) { return uint16_t(d[at] | d[at + 1] << 8); }
uint32_t get32(std::span<const uint8_t> d, std::size_t at) {
  return uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 | uint32_t(d[at + 2]) << 16 | uint32_t(d[at + 3]) << 24;
}
// Overwrites bytes that already exist, so out must have been sized to cover them first. put32
// works the same way.
void put16(std::vector<uint8_t>& out, std::size_t at, uint16_t v) {
  out[at] = uint8_t(v);
  out[at + 1] = uint8_t(v >> 8);
}
void put32(std::vector<uint8_t>& out, std::size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) out[at + i] = uint8_t(v >> (8 * i));
}

[[noreturn]] void bad(std::string_view what) { throw errors::invalid_data("NTLM " + std::string(what)); }

// The size test has to come first, and min_size must be at least 12, since the signature and the
// type at offset 8 are read right after it.
void check_header(std::span<const uint8_t> m, uint32_t type, std::size_t min_size, const char* name) {
  if (m.size() < min_size) bad(std::string(name) + " message is truncated");
  if (std::memcmp(m.data(), kSignature, sizeof kSignature) != 0)
    bad(std::string(name) + " message lacks the NTLMSSP signature");
  if (get32(m, 8) != type) bad(std::string(name) + " message has the wrong message type");
}

// A length/max-length/offset field (MS-NLMP 2.2.1) pointing into the message.
std::vector<uint8_t> field(std::span<const uint8_t> m, std::size_t at, const char* name) {
  const uint16_t len = get16(m, at);
  const uint32_t offset = get32(m, at + 4);
  // An empty field may carry any offset, so it returns before the range check.
  if (len == 0) return {};
  // Testing the offset first keeps the subtraction from wrapping. In a 100-byte message, offset 90
  // with length 10 passes and length 11 is refused.
  if (offset > m.size() || len > m.size() - offset)
    bad(std::string(name) + " lies outside the message");
  return {m.begin() + offset, m.begin() + offset + len};
}

}  // namespace

std::vector<AvPair> decode_av_pairs(std::span<const uint8_t> data) {
  std::vector<AvPair> pairs;
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < 4) bad("target info ends inside an AV pair header");
    const uint16_t id = get16(data, at);
    const uint16_t len = get16(data, at + 2);
    at += 4;
    // The terminator's own length is not looked at, and bytes after it are ignored.
    if (id == uint16_t(AvId::Eol)) return pairs;
    if (len > data.size() - at) bad("target info has an AV pair longer than the list");
    // Timestamp and Flags are fixed-size values, so a pair returned with either id has exactly 8
    // or 4 bytes.
    if (id == uint16_t(AvId::Timestamp) && len != 8) bad("target info has a timestamp that is not 8 bytes");
    if (id == uint16_t(AvId::Flags) && len != 4) bad("target info has flags that are not 4 bytes");
    pairs.push_back({AvId(id), std::vector<uint8_t>(data.begin() + at, data.begin() + at + len)});
    at += len;
  }
  return pairs;
}

std::vector<uint8_t> encode_av_pairs(const std::vector<AvPair>& pairs) {
  std::vector<uint8_t> out;
  for (const auto& p : pairs) {
    if (p.value.size() > 0xFFFF) bad("AV pair value too long");
    const std::size_t at = out.size();
    out.resize(at + 4);
    put16(out, at, uint16_t(p.id));
    put16(out, at + 2, uint16_t(p.value.size()));
    out.insert(out.end(), p.value.begin(), p.value.end());
  }
  // Id 0 with length 0 ends the list. An Eol entry among the pairs would make decode_av_pairs stop
  // there and lose the rest.
  out.insert(out.end(), {0, 0, 0, 0});
  return out;
}

std::vector<uint8_t> encode_negotiate(uint32_t flags) {
  // Signature, type, flags, empty domain and workstation fields, version (MS-NLMP 2.2.1.1).
  std::vector<uint8_t> out(40, 0);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  put32(out, 8, kTypeNegotiate);
  put32(out, 12, flags);
  put32(out, 20, 40);  // empty fields still point at the payload
  put32(out, 28, 40);
  std::memcpy(out.data() + 32, kVersion.data(), kVersion.size());
  return out;
}

Challenge decode_challenge(std::span<const uint8_t> m) {
  // The fixed part runs to TargetInfoFields; older servers stop at 32 bytes.
  check_header(m, kTypeChallenge, 32, "CHALLENGE");
  Challenge c;
  c.target_name = field(m, 12, "CHALLENGE target name");
  c.flags = get32(m, 20);
  std::memcpy(c.server_challenge.data(), m.data() + 24, 8);
  // The target info descriptor occupies bytes 40 to 47, so it is read only if the message reaches
  // 48 bytes and the flag announces it. Otherwise target_info and av_pairs stay empty.
  if (m.size() >= 48 && (c.flags & kNegotiateTargetInfo)) {
    c.target_info = field(m, 40, "CHALLENGE target info");
    c.av_pairs = decode_av_pairs(c.target_info);
  }
  return c;
}

std::vector<uint8_t> encode_authenticate(const Authenticate& a) {
  // 64 bytes up to and including the flags, 8 of version and 16 of MIC make 88.
  constexpr std::size_t kPayload = 88;  // fixed part with version and MIC
  std::vector<uint8_t> out(kPayload, 0);
  std::memcpy(out.data(), kSignature, sizeof kSignature);
  put32(out, 8, kTypeAuthenticate);
  // Field order in the message (MS-NLMP 2.2.1.3); payload order is free, keep it the same.
  const std::pair<std::size_t, const std::vector<uint8_t>*> fields[] = {
      {12, &a.lm_response}, {20, &a.nt_response}, {28, &a.domain},
      {36, &a.user},        {44, &a.workstation}, {52, &a.encrypted_session_key}};
  for (auto [at, data] : fields) {
    if (data->size() > 0xFFFF) bad("AUTHENTICATE field too long");
    put16(out, at, uint16_t(data->size()));
    put16(out, at + 2, uint16_t(data->size()));
    // The offset must be taken before the data is appended, while out.size() is still the field's
    // start. With a 24-byte LM response, that field gets offset 88 and the NT response gets 112.
    put32(out, at + 4, uint32_t(out.size()));
    out.insert(out.end(), data->begin(), data->end());
  }
  put32(out, 60, a.flags);
  std::memcpy(out.data() + 64, kVersion.data(), kVersion.size());
  return out;
}

Authenticate decode_authenticate(std::span<const uint8_t> m) {
  // 64 bytes reach just past the flags, so messages without a version or MIC are accepted too;
  // neither is returned.
  check_header(m, kTypeAuthenticate, 64, "AUTHENTICATE");
  Authenticate a;
  a.lm_response = field(m, 12, "AUTHENTICATE LM response");
  a.nt_response = field(m, 20, "AUTHENTICATE NT response");
  a.domain = field(m, 28, "AUTHENTICATE domain");
  a.user = field(m, 36, "AUTHENTICATE user");
  a.workstation = field(m, 44, "AUTHENTICATE workstation");
  a.encrypted_session_key = field(m, 52, "AUTHENTICATE session key");
  a.flags = get32(m, 60);
  return a;
}

}  // namespace vantrel::smb::wire::ntlmssp

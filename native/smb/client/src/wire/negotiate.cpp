/*
 * Builds the body of the NEGOTIATE request and parses the server's answer. Both directions have a
 * fixed part followed by variable data, and only dialect 3.1.1 adds a list of negotiate contexts
 * at the end. The encoder writes zeros for the context offset and count, then patches them once
 * the list's position and length are known. The decoder walks the list by the server's offset and
 * count, and leaves an optional result unset when its context does not appear.
 */
#include "wire/negotiate.hpp"

#include <algorithm>

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

namespace {

// Alignment counts from the SMB2 header's start (`base`), not from the buffer's.
void align8(WireWriter& w, std::size_t base) {
  while ((w.pos() - base) % 8) w.u8(0);
}

// Writes one context: type, data length, a reserved word, then the data. The length covers the
// data alone, without the 8-byte context header or the padding before it.
void put_context(WireWriter& w, std::size_t base, uint16_t type, const std::vector<uint8_t>& data) {
  align8(w, base);  // each context starts 8-byte aligned (MS-SMB2 2.2.3.1)
  w.u16(type);
  w.u16(static_cast<uint16_t>(data.size()));
  w.u32(0);
  w.bytes(data);
}

}  // namespace

void encode_negotiate_request(const NegotiateRequest& req, std::vector<uint8_t>& out) {
  // The header must already be in out, as its last 64 bytes, when this is called. Taking base
  // after writing any of the body would shift every offset.
  const std::size_t base = out.size() - kHeaderSize;  // offsets count from the header
  WireWriter w(out);
  bool has311 = std::find(req.dialects.begin(), req.dialects.end(), dialect::Smb311) != req.dialects.end();
  w.u16(36);
  w.u16(static_cast<uint16_t>(req.dialects.size()));
  w.u16(req.security_mode);
  w.u16(0);
  w.u32(req.capabilities);
  w.bytes(req.client_guid);
  std::size_t ctx_offset_at = w.pos();
  w.u32(0);  // NegotiateContextOffset, or ClientStartTime before 3.1.1
  w.u16(0);  // NegotiateContextCount
  w.u16(0);
  for (uint16_t d : req.dialects) w.u16(d);
  if (!has311) return;

  uint16_t count = 0;
  align8(w, base);
  // With five dialects the list ends at 64 + 36 + 10 = 110, so align8 pads to 112 and 112 is
  // stored here.
  w.patch_u32(ctx_offset_at, static_cast<uint32_t>(w.pos() - base));
  {
    std::vector<uint8_t> d;
    WireWriter c(d);
    c.u16(1);  // HashAlgorithmCount
    c.u16(static_cast<uint16_t>(req.salt.size()));
    c.u16(kHashSha512);
    c.bytes(req.salt);
    put_context(w, base, context::PreauthIntegrity, d);
    ++count;
  }
  if (!req.ciphers.empty()) {
    std::vector<uint8_t> d;
    WireWriter c(d);
    c.u16(static_cast<uint16_t>(req.ciphers.size()));
    for (uint16_t id : req.ciphers) c.u16(id);
    put_context(w, base, context::Encryption, d);
    ++count;
  }
  if (!req.signing_algorithms.empty()) {
    std::vector<uint8_t> d;
    WireWriter c(d);
    c.u16(static_cast<uint16_t>(req.signing_algorithms.size()));
    for (uint16_t id : req.signing_algorithms) c.u16(id);
    put_context(w, base, context::Signing, d);
    ++count;
  }
  // The count sits right behind the 4-byte offset field.
  w.patch_u16(ctx_offset_at + 4, count);
}

NegotiateResponse decode_negotiate_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "negotiate response");
  r.seek(kHeaderSize);
  if (r.u16() != 65) r.fail("bad structure size");
  NegotiateResponse res;
  res.security_mode = r.u16();
  res.dialect = r.u16();
  uint16_t ctx_count = r.u16();
  auto guid = r.bytes(16);
  std::copy(guid.begin(), guid.end(), res.server_guid.begin());
  res.capabilities = r.u32();
  res.max_transact_size = r.u32();
  res.max_read_size = r.u32();
  res.max_write_size = r.u32();
  r.skip(16);  // SystemTime, ServerStartTime
  uint16_t sec_offset = r.u16();
  uint16_t sec_length = r.u16();
  uint32_t ctx_offset = r.u32();
  if (sec_length) {
    auto sb = r.slice(sec_offset, sec_length);
    res.security_buffer.assign(sb.begin(), sb.end());
  }
  // Only 3.1.1 gives the context count and offset a meaning, so for other dialects they are read
  // but not used.
  if (res.dialect != dialect::Smb311) return res;

  std::size_t pos = ctx_offset;
  for (uint16_t i = 0; i < ctx_count; ++i) {
    // Rounding up here rather than after each context means the last one needs no trailing
    // padding. A context at 112 with 38 data bytes ends at 158, and the next is read at 160.
    pos = (pos + 7) & ~std::size_t{7};
    auto head = r.slice(pos, 8);
    uint16_t type = load_u16(head.data());
    uint16_t len = load_u16(head.data() + 2);
    // A reader limited to this context's data keeps a wrong count inside it from reaching into the
    // next context.
    WireReader c(r.slice(pos + 8, len), "negotiate context");
    switch (type) {
      case context::PreauthIntegrity: {
        uint16_t n = c.u16();
        c.u16();  // SaltLength
        if (n != 1) c.fail("the server must choose exactly one hash");
        res.preauth_hash = c.u16();
        break;
      }
      case context::Encryption: {
        uint16_t n = c.u16();
        if (n != 1) c.fail("the server must choose exactly one cipher");
        res.cipher = c.u16();
        break;
      }
      case context::Signing: {
        uint16_t n = c.u16();
        if (n != 1) c.fail("the server must choose exactly one signing algorithm");
        res.signing_algorithm = c.u16();
        break;
      }
      default:
        break;  // contexts the client didn't ask about are ignored (MS-SMB2 3.2.5.2)
    }
    pos += 8 + len;
  }
  return res;
}

}  // namespace vantrel::smb::wire

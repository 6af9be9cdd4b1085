/*
 * Builds request bodies and parses replies for connecting to and leaving a share; encoders write
 * no header, decoders seek past it.
 */
#include "wire/tree_connect.hpp"

#include "wire/bytes.hpp"
#include "wire/header.hpp"

namespace vantrel::smb::wire {

void encode_tree_connect_request(std::string_view path, std::vector<uint8_t>& out) {
  auto name = utf8_to_utf16le(path);
  // The length field holds 16 bits and counts bytes, so a longer path would wrap in the cast
  // below.
  if (name.size() > 0xFFFF) WireReader({}, "tree connect request").fail("share path too long");
  WireWriter w(out);
  w.u16(9);
  w.u16(0);  // Flags
  // Counted from the header's start: four 16-bit fields precede the path, hence 8.
  w.u16(static_cast<uint16_t>(kHeaderSize + 8));
  w.u16(static_cast<uint16_t>(name.size()));
  w.bytes(name);
}

TreeConnectResponse decode_tree_connect_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "tree connect response");
  r.seek(kHeaderSize);
  if (r.u16() != 16) r.fail("bad structure size");
  TreeConnectResponse res;
  res.share_type = r.u8();
  // Reserved; read only to reach the flags.
  r.u8();
  res.share_flags = r.u32();
  res.capabilities = r.u32();
  res.maximal_access = r.u32();
  return res;
}

void encode_tree_disconnect_request(std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(4);
  w.u16(0);
}

void decode_tree_disconnect_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "tree disconnect response");
  r.seek(kHeaderSize);
  // Success carries no data, so nothing is returned.
  if (r.u16() != 4) r.fail("bad structure size");
}

}  // namespace vantrel::smb::wire

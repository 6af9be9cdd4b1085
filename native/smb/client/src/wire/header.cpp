/*
 * Writes and reads the SMB2 header field by field in one fixed order, so a change to either side
 * must be mirrored in the other. In both, the async flag decides how the eight bytes before
 * session_id are used.
 */
#include "wire/header.hpp"

#include <algorithm>

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

void encode_header(const Header& h, std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.bytes(kProtocolId);
  w.u16(64);  // StructureSize
  w.u16(h.credit_charge);
  w.u32(h.status);
  w.u16(h.command);
  w.u16(h.credits);
  w.u32(h.flags);
  w.u32(h.next_command);
  w.u64(h.message_id);
  // Both branches write eight bytes, which keeps session_id at offset 40 and the signature at
  // kSignatureOffset, 48.
  if (h.is_async()) {
    w.u64(h.async_id);
  } else {
    w.u32(0);  // Reserved (ProcessId)
    w.u32(h.tree_id);
  }
  w.u64(h.session_id);
  w.bytes(h.signature);
}

Header decode_header(std::span<const uint8_t> msg) {
  WireReader r(msg, "SMB2 header");
  auto id = r.bytes(4);
  if (!std::equal(id.begin(), id.end(), kProtocolId.begin())) r.fail("not an SMB2 message");
  if (r.u16() != 64) r.fail("bad structure size");
  Header h;
  h.credit_charge = r.u16();
  h.status = r.u32();
  h.command = r.u16();
  h.credits = r.u16();
  h.flags = r.u32();
  h.next_command = r.u32();
  h.message_id = r.u64();
  if (h.is_async()) {
    h.async_id = r.u64();
  } else {
    r.skip(4);
    h.tree_id = r.u32();
  }
  h.session_id = r.u64();
  auto sig = r.bytes(16);
  std::copy(sig.begin(), sig.end(), h.signature.begin());
  return h;
}

void check_error_body(std::span<const uint8_t> msg) {
  WireReader r(msg, "error response");
  // Looks only at the body, so the header has to be checked separately with decode_header.
  r.seek(kHeaderSize);
  if (r.u16() != 9) r.fail("bad structure size");
}

}  // namespace vantrel::smb::wire

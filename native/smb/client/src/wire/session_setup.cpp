/*
 * Encodes and decodes the bodies of SESSION_SETUP and LOGOFF. The token is carried as opaque bytes
 * in both directions, so its contents are left to the caller. Decoders expect the whole message
 * and check the body's structure size before using the rest.
 */
#include "wire/session_setup.hpp"

#include "wire/bytes.hpp"
#include "wire/header.hpp"

namespace vantrel::smb::wire {

void encode_session_setup_request(const SessionSetupRequest& req, std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(25);
  w.u8(0);  // Flags: no binding
  w.u8(req.security_mode);
  w.u32(req.capabilities);
  w.u32(0);  // Channel
  // The token follows 24 fixed body bytes, so it starts at 64 + 24 = 88 from the header.
  w.u16(static_cast<uint16_t>(kHeaderSize + 24));
  w.u16(static_cast<uint16_t>(req.token.size()));
  w.u64(0);  // PreviousSessionId
  w.bytes(req.token);
  if (req.token.empty()) w.u8(0);  // the variable part is never empty
}

SessionSetupResponse decode_session_setup_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "session setup response");
  r.seek(kHeaderSize);
  if (r.u16() != 9) r.fail("bad structure size");
  SessionSetupResponse res;
  res.session_flags = r.u16();
  uint16_t off = r.u16();
  uint16_t len = r.u16();
  if (len) {
    auto t = r.slice(off, len);
    // Copied, so the response stays usable after msg is gone.
    res.token.assign(t.begin(), t.end());
  }
  return res;
}

void encode_logoff_request(std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(4);
  w.u16(0);
}

void decode_logoff_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "logoff response");
  r.seek(kHeaderSize);
  if (r.u16() != 4) r.fail("bad structure size");
}

}  // namespace vantrel::smb::wire

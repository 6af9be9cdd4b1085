/*
 * Appends IOCTL and ECHO bodies to a caller's buffer and reads the matching responses from whole
 * messages. Validate-negotiate is nested inside an IOCTL: encode_validate_negotiate_input builds
 * the bytes that travel as IoctlRequest::input, and decode_validate_negotiate_output takes the
 * output found by decode_ioctl_response. The two response decoders that take a whole message skip
 * its header, so the status in it is not judged here.
 */
#include "wire/ioctl.hpp"

#include <algorithm>

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

void encode_ioctl_request(const IoctlRequest& req, std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(57);
  w.u16(0);
  w.u32(req.ctl_code);
  w.bytes(req.file_id);
  // The input follows 56 fixed body bytes, so it starts at 64 + 56 = 120 from the header's start.
  w.u32(req.input.empty() ? 0 : static_cast<uint32_t>(kHeaderSize + 56));  // InputOffset
  w.u32(static_cast<uint32_t>(req.input.size()));
  w.u32(0);  // MaxInputResponse
  w.u32(0);  // OutputOffset
  w.u32(0);  // OutputCount
  w.u32(req.max_output);
  w.u32(kIoctlIsFsctl);
  w.u32(0);
  w.bytes(req.input);
  // The structure size of 57 counts one byte of variable part, so a request without input still
  // sends one.
  if (req.input.empty()) w.u8(0);
}

IoctlResponse decode_ioctl_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "ioctl response");
  r.seek(kHeaderSize);
  if (r.u16() != 49) r.fail("bad structure size");
  r.u16();
  IoctlResponse res;
  res.ctl_code = r.u32();
  r.skip(16);  // FileId
  r.u32();     // InputOffset
  r.u32();     // InputCount
  uint32_t out_off = r.u32();
  uint32_t out_len = r.u32();
  // The offset counts from the start of msg, and the result is a view, so msg must outlive it.
  if (out_len) res.output = r.slice(out_off, out_len);
  return res;
}

std::vector<uint8_t> encode_validate_negotiate_input(const ValidateNegotiateInfo& info) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  w.u32(info.capabilities);
  w.bytes(info.guid);
  w.u16(info.security_mode);
  w.u16(static_cast<uint16_t>(info.dialects.size()));
  for (uint16_t d : info.dialects) w.u16(d);
  return out;
}

ValidateNegotiateInfo decode_validate_negotiate_output(std::span<const uint8_t> output) {
  WireReader r(output, "validate negotiate response");
  ValidateNegotiateInfo info;
  info.capabilities = r.u32();
  auto g = r.bytes(16);
  std::copy(g.begin(), g.end(), info.guid.begin());
  info.security_mode = r.u16();
  info.dialects.push_back(r.u16());
  return info;
}

void encode_echo_request(std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(4);
  w.u16(0);
}

void decode_echo_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "echo response");
  r.seek(kHeaderSize);
  if (r.u16() != 4) r.fail("bad structure size");
}

}  // namespace vantrel::smb::wire

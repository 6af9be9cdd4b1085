#include "wire/create.hpp"

#include <algorithm>

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

void encode_create_request(const CreateRequest& req, std::vector<uint8_t>& out) {
  auto name = utf8_to_utf16le(req.path);
  if (name.size() > 0xFFFF) WireReader({}, "create request").fail("path too long");
  WireWriter w(out);
  w.u16(57);
  w.u8(0);  // SecurityFlags
  w.u8(0);  // RequestedOplockLevel: none, the client caches nothing
  w.u32(req.impersonation);
  w.u64(0);  // SmbCreateFlags
  w.u64(0);
  w.u32(req.desired_access);
  w.u32(0);  // FileAttributes
  w.u32(req.share_access);
  w.u32(req.disposition);
  w.u32(req.options);
  w.u16(static_cast<uint16_t>(kHeaderSize + 56));
  w.u16(static_cast<uint16_t>(name.size()));
  w.u32(0);  // no create contexts
  w.u32(0);
  w.bytes(name);
  if (name.empty()) w.u8(0);  // the variable part is never empty (MS-SMB2 2.2.13)
}

CreateResponse decode_create_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "create response");
  r.seek(kHeaderSize);
  if (r.u16() != 89) r.fail("bad structure size");
  CreateResponse res;
  res.oplock_level = r.u8();
  r.u8();
  res.create_action = r.u32();
  res.creation_time = r.u64();
  res.last_access_time = r.u64();
  res.last_write_time = r.u64();
  res.change_time = r.u64();
  res.allocation_size = r.u64();
  res.end_of_file = r.u64();
  res.attributes = r.u32();
  r.u32();
  auto id = r.bytes(16);
  std::copy(id.begin(), id.end(), res.file_id.begin());
  return res;
}

void encode_close_request(const FileId& id, std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(24);
  w.u16(0);  // Flags: no post-query
  w.u32(0);
  w.bytes(id);
}

void decode_close_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "close response");
  r.seek(kHeaderSize);
  if (r.u16() != 60) r.fail("bad structure size");
}

}  // namespace vantrel::smb::wire

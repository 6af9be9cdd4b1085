/*
 * Asks for a directory listing and turns the answer into DirEntry values. The response decoder
 * only locates the output buffer and hands it to decode_directory_information, which walks a chain
 * of variable-length entries. Entries are appended unfiltered, and those added before a failure
 * remain in the caller's vector.
 */
#include "wire/query_directory.hpp"

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

void encode_query_directory_request(const QueryDirectoryRequest& req, std::vector<uint8_t>& out) {
  auto pattern = utf8_to_utf16le(req.pattern);
  WireWriter w(out);
  w.u16(33);
  w.u8(kFileDirectoryInformation);
  w.u8(req.flags);
  w.u32(0);  // FileIndex
  w.bytes(req.file_id);
  // The pattern starts after the header and 32 fixed bytes, at 96. Its length is in UTF-16LE
  // bytes, so "*" counts as 2.
  w.u16(static_cast<uint16_t>(kHeaderSize + 32));
  w.u16(static_cast<uint16_t>(pattern.size()));
  w.u32(req.output_length);
  w.bytes(pattern);
  if (pattern.empty()) w.u8(0);
}

void decode_query_directory_response(std::span<const uint8_t> msg, std::vector<DirEntry>& entries) {
  WireReader r(msg, "query directory response");
  r.seek(kHeaderSize);
  if (r.u16() != 9) r.fail("bad structure size");
  uint16_t off = r.u16();
  uint32_t len = r.u32();
  if (len == 0) return;
  decode_directory_information(r.slice(off, len), entries);
}

void decode_directory_information(std::span<const uint8_t> buffer, std::vector<DirEntry>& entries) {
  WireReader r(buffer, "directory entry");
  std::size_t pos = 0;
  for (;;) {
    r.seek(pos);
    uint32_t next = r.u32();
    r.u32();  // FileIndex
    DirEntry e;
    e.creation_time = r.u64();
    e.last_access_time = r.u64();
    e.last_write_time = r.u64();
    e.change_time = r.u64();
    e.end_of_file = r.u64();
    r.u64();  // AllocationSize
    e.attributes = r.u32();
    uint32_t name_len = r.u32();
    e.name = utf16le_to_utf8(r.bytes(name_len));
    entries.push_back(std::move(e));
    if (next == 0) break;
    // entries only move forward, so a lying server can't make the walk loop (MS-FSCC 2.4)
    if (next < 64 || next > buffer.size() - pos) r.fail("bad next-entry offset");
    // The next offset is relative to the current entry. Its minimum of 64 is the fixed part before
    // the name: 8 bytes, six 8-byte fields, and 8 more.
    pos += next;
  }
}

}  // namespace vantrel::smb::wire

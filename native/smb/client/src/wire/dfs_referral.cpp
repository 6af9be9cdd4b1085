#include "wire/dfs_referral.hpp"

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

namespace {

// A NUL-terminated UTF-16 string starting at `offset` of `data`.
std::string utf16z_at(const WireReader& r, std::span<const uint8_t> data, std::size_t offset) {
  if (offset > data.size()) r.fail("string offset out of range");
  std::size_t end = offset;
  while (end + 1 < data.size() && (data[end] != 0 || data[end + 1] != 0)) end += 2;
  if (end + 1 >= data.size()) r.fail("string not terminated");
  return utf16le_to_utf8(data.subspan(offset, end - offset));
}

}  // namespace

std::vector<uint8_t> encode_dfs_referral_request(std::string_view path, uint16_t max_level) {
  std::vector<uint8_t> out;
  WireWriter w(out);
  w.u16(max_level);
  w.bytes(utf8_to_utf16le(path));
  w.u16(0);
  return out;
}

DfsReferralResponse decode_dfs_referral_response(std::span<const uint8_t> output) {
  WireReader r(output, "DFS referral response");
  DfsReferralResponse res;
  res.path_consumed = r.u16();
  uint16_t count = r.u16();
  res.header_flags = r.u32();
  std::size_t at = r.pos();
  for (uint16_t i = 0; i < count; ++i) {
    r.seek(at);
    // Every entry starts with its version and size; strings are found from the entry's start
    // (MS-DFSC 2.2.5), and the next entry follows after Size bytes (MS-DFSC 3.1.5.4).
    uint16_t version = r.u16();
    uint16_t size = r.u16();
    if (size < 8) r.fail("referral entry shorter than its fixed part");
    auto entry = r.slice(at, size);
    WireReader e(entry, "DFS referral entry");
    e.seek(4);
    DfsReferralEntry out;
    out.version = version;
    out.server_type = e.u16();
    out.flags = e.u16();
    switch (version) {
      case 1:
        out.target = utf16z_at(e, entry, 8);
        break;
      case 2: {
        e.u32();  // Proximity
        out.ttl_seconds = e.u32();
        uint16_t path_off = e.u16();
        e.u16();  // DFSAlternatePathOffset: the 8.3 form of the same path
        uint16_t addr_off = e.u16();
        out.dfs_path = utf16z_at(e, output.subspan(at), path_off);
        out.target = utf16z_at(e, output.subspan(at), addr_off);
        break;
      }
      case 3:
      case 4: {
        out.ttl_seconds = e.u32();
        if (out.flags & kDfsNameListReferral) {
          at += size;
          continue;
        }
        uint16_t path_off = e.u16();
        e.u16();
        uint16_t addr_off = e.u16();
        // offsets may point past the entry, into the string buffer after all entries
        out.dfs_path = utf16z_at(e, output.subspan(at), path_off);
        out.target = utf16z_at(e, output.subspan(at), addr_off);
        break;
      }
      default:
        r.fail("unknown referral version " + std::to_string(version));
    }
    res.entries.push_back(std::move(out));
    at += size;
  }
  return res;
}

}  // namespace vantrel::smb::wire

/*
 * Encodes CREATE, CLOSE and lease break acknowledgment bodies and decodes the matching server
 * messages. The encoders append to a buffer that must already hold the transport header and the
 * SMB2 header, because the offsets written into a CREATE count from the SMB2 header. The decoders
 * take a message that begins at its SMB2 header and skip over it without looking at the status.
 * For CREATE, the optional fields of the request become a list of named contexts placed after the
 * path, and the answer's contexts are walked the same way, through their Next offsets.
 */
#include "wire/create.hpp"

#include <algorithm>

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

namespace {

constexpr std::size_t kTransportHead = 4;  // `out` starts with the transport header

// One create context before encoding. The name must point to at least four characters, since
// put_contexts copies exactly four; empty data means the context is sent by name alone.
struct Context {
  const char* name;  // four characters
  std::vector<uint8_t> data;
};

// Appends the contexts, each 8-byte aligned from the SMB2 header (MS-SMB2 2.2.13.2), and patches
// the request's CreateContextsOffset and CreateContextsLength at `offset_at`.
void put_contexts(WireWriter& w, const std::vector<Context>& contexts, std::size_t offset_at) {
  // Offset and length in the request then keep the zeros already written, which means no contexts.
  if (contexts.empty()) return;
  while ((w.pos() - kTransportHead) % 8) w.u8(0);
  const std::size_t start = w.pos();
  std::size_t previous = 0;
  for (std::size_t i = 0; i < contexts.size(); ++i) {
    while ((w.pos() - kTransportHead) % 8) w.u8(0);
    const std::size_t at = w.pos();
    // Next counts from the start of the previous context, padding included. A lease context (24 +
    // 32 bytes) followed by "QFid" gets Next 56, and the list is 76 bytes long.
    if (i > 0) w.patch_u32(previous, static_cast<uint32_t>(at - previous));
    previous = at;
    const auto& c = contexts[i];
    w.u32(0);   // Next, patched when another follows
    w.u16(16);  // NameOffset
    w.u16(4);   // NameLength
    w.u16(0);
    // The data follows 16 bytes of fixed fields, the 4-byte name and 4 bytes of padding, which
    // keeps it 8-byte aligned.
    w.u16(c.data.empty() ? 0 : 24);  // DataOffset
    w.u32(static_cast<uint32_t>(c.data.size()));
    w.bytes(std::span(reinterpret_cast<const uint8_t*>(c.name), 4));
    if (!c.data.empty()) {
      w.zeros(4);
      w.bytes(c.data);
    }
  }
  // w.pos() counts the transport header too, so it is taken off here. A 6-byte name ends 126 bytes
  // from the SMB2 header, so the contexts start at 128.
  w.patch_u32(offset_at, static_cast<uint32_t>(start - kTransportHead));
  w.patch_u32(offset_at + 4, static_cast<uint32_t>(w.pos() - start));
}

void put_u32(std::vector<uint8_t>& b, uint32_t v) {
  for (int i = 0; i < 4; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

std::vector<Context> contexts_of(const CreateRequest& req) {
  std::vector<Context> out;
  // Reclaiming wins when both are set: a request carries either the reconnect context or the one
  // asking for a new durable open, not both. A lease goes along with either.
  if (req.reclaim_v2) {
    // 2.2.13.2.12: FileId, CreateGuid, Flags (not persistent)
    std::vector<uint8_t> d(req.reclaim_v2->file_id.begin(), req.reclaim_v2->file_id.end());
    d.insert(d.end(), req.reclaim_v2->create_guid.begin(), req.reclaim_v2->create_guid.end());
    put_u32(d, 0);
    out.push_back({"DH2C", std::move(d)});
  } else if (req.durable_v2) {
    // 2.2.13.2.11: Timeout 0 (the server's default), Flags 0, Reserved, CreateGuid
    std::vector<uint8_t> d(16, 0);
    d.insert(d.end(), req.durable_v2->begin(), req.durable_v2->end());
    out.push_back({"DH2Q", std::move(d)});
  }
  if (req.lease_key) {
    // 2.2.13.2.8: LeaseKey, LeaseState, LeaseFlags, LeaseDuration
    std::vector<uint8_t> d(req.lease_key->begin(), req.lease_key->end());
    put_u32(d, req.lease_state);
    // Four bytes of flags and eight of duration, all zero, bring the lease data to 32 bytes.
    d.resize(d.size() + 12, 0);
    out.push_back({"RqLs", std::move(d)});
  }
  if (req.query_disk_id) out.push_back({"QFid", {}});
  return out;
}

// Walks the context list and fills answer from the names it knows; other names are passed over,
// and a repeated name overwrites the earlier value.
void decode_contexts(WireReader& r, std::span<const uint8_t> msg, uint32_t offset, uint32_t length,
                     CreateContextsAnswer& answer) {
  if (length == 0) return;
  // The sum is taken in 64 bits, since two large 32-bit values could wrap and pass the test.
  if (offset < kHeaderSize || uint64_t(offset) + length > msg.size()) r.fail("create contexts out of bounds");
  auto all = msg.subspan(offset, length);
  std::size_t at = 0;
  for (;;) {
    // Name and data offsets count from the start of their own context, hence a new reader for each
    // one.
    WireReader c(all.subspan(at), "create context");
    uint32_t next = c.u32();
    uint16_t name_offset = c.u16();
    uint16_t name_length = c.u16();
    c.u16();
    uint16_t data_offset = c.u16();
    uint32_t data_length = c.u32();
    c.seek(name_offset);
    auto name = c.bytes(name_length);
    std::span<const uint8_t> data;
    // Without data the offset is ignored, whatever it holds.
    if (data_length) {
      c.seek(data_offset);
      data = c.bytes(data_length);
    }
    std::string_view n(reinterpret_cast<const char*>(name.data()), name.size());
    if (n == "DH2Q") {
      // For this context the presence alone counts; its contents are not kept. The size tests here
      // and below are minimums, so longer answers are accepted.
      if (data.size() < 8) c.fail("short durable handle answer");
      answer.durable = true;
    } else if (n == "RqLs") {
      if (data.size() < 20) c.fail("short lease answer");
      answer.lease_state = load_u32(&data[16]);
    } else if (n == "QFid") {
      if (data.size() < 16) c.fail("short on-disk id answer");
      std::array<uint8_t, 16> id;
      std::copy_n(data.begin(), 16, id.begin());
      answer.disk_id = id;
    }
    if (next == 0) break;
    // A nonzero multiple of 8 moves at least 8 bytes forward, so the loop ends, and the next
    // context has to begin inside the list.
    if (next % 8 || at + next >= all.size()) c.fail("bad next context offset");
    at += next;
  }
}

}  // namespace

void encode_create_request(const CreateRequest& req, std::vector<uint8_t>& out) {
  // The steps that can reject the request come before the first write, so a bad or overlong path
  // leaves out unchanged.
  auto name = utf8_to_utf16le(req.path);
  // NameLength is a 16-bit byte count, which allows 32767 UTF-16 units.
  if (name.size() > 0xFFFF) WireReader({}, "create request").fail("path too long");
  auto contexts = contexts_of(req);
  WireWriter w(out);
  w.u16(57);
  w.u8(0);  // SecurityFlags
  // RequestedOplockLevel: a lease when one is asked for, else none
  w.u8(req.lease_key ? kOplockLevelLease : 0);
  w.u32(req.impersonation);
  w.u64(0);  // SmbCreateFlags
  w.u64(0);
  w.u32(req.desired_access);
  w.u32(0);  // FileAttributes
  w.u32(req.share_access);
  w.u32(req.disposition);
  w.u32(req.options);
  // NameOffset: the name follows the 56 fixed bytes of the body. The StructureSize of 57 counts
  // one byte of the variable part as well.
  w.u16(static_cast<uint16_t>(kHeaderSize + 56));
  w.u16(static_cast<uint16_t>(name.size()));
  const std::size_t contexts_at = w.pos();
  w.u32(0);  // CreateContextsOffset, CreateContextsLength: patched below when there are some
  w.u32(0);
  w.bytes(name);
  // NameLength stays 0; the extra byte only fills the space.
  if (name.empty()) w.u8(0);  // the variable part is never empty (MS-SMB2 2.2.13)
  put_contexts(w, contexts, contexts_at);
}

CreateResponse decode_create_response(std::span<const uint8_t> msg) {
  WireReader r(msg, "create response");
  r.seek(kHeaderSize);
  // 88 fixed bytes plus one of the variable part; another value means the fields below would be
  // misread.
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
  uint32_t contexts_offset = r.u32();
  uint32_t contexts_length = r.u32();
  // The offset counts from the SMB2 header, so the whole message is passed, not the rest of the
  // reader.
  decode_contexts(r, msg, contexts_offset, contexts_length, res.contexts);
  return res;
}

// The id lands 8 bytes into the body, where request_file_id_offset places it for CLOSE.
// kRelatedFileId may be passed to close the handle of the previous request in a compound.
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

std::optional<LeaseBreak> decode_lease_break(std::span<const uint8_t> msg) {
  WireReader r(msg, "lease break");
  r.seek(kHeaderSize);
  // Any other size is reported as no lease break rather than as an error; a message too short for
  // the fields still throws.
  if (r.u16() != 44) return std::nullopt;
  LeaseBreak b;
  r.u16();  // NewEpoch
  b.flags = r.u32();
  auto key = r.bytes(16);
  std::copy(key.begin(), key.end(), b.lease_key.begin());
  b.current_state = r.u32();
  b.new_state = r.u32();
  return b;
}

void encode_lease_break_ack(const Guid& lease_key, uint32_t state, std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(36);
  w.u16(0);
  w.u32(0);  // Flags
  w.bytes(lease_key);
  w.u32(state);
  w.u64(0);  // LeaseDuration
}

}  // namespace vantrel::smb::wire

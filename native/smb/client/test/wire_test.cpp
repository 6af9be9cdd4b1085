// SMB2 codecs offline: request layouts the server is strict about, and answers a server could lie in.
#include <gtest/gtest.h>

#include "connection.hpp"
#include "wire/bytes.hpp"
#include "wire/create.hpp"
#include "wire/negotiate.hpp"
#include "wire/query_directory.hpp"

namespace vantrel::smb::wire {
namespace {

using Bytes = std::vector<uint8_t>;

// Encodes a request and reads it back at fixed offsets. Offering 3.1.1 must produce a context list
// whose offset counts from the SMB2 header; the second half offers older dialects only and expects
// no list at all.
TEST(NegotiateRequest, ContextsAreAlignedFromTheHeader) {
  NegotiateRequest req;
  req.dialects = {dialect::Smb202, dialect::Smb210, dialect::Smb300, dialect::Smb302, dialect::Smb311};
  req.signing_algorithms = {signing_id::AesGmac, signing_id::AesCmac};
  for (uint8_t i = 0; i < 32; ++i) req.salt[i] = i;
  // the frame starts with the transport header, so buffer and header offsets differ by 4
  Bytes frame(kFrameHead);
  // The encoder appends the body after the kFrameHead bytes already there, which cover the 4
  // transport bytes and the SMB2 header. Skipping 4 bytes below makes indexes into msg equal to
  // header offsets.
  encode_negotiate_request(req, frame);
  std::span<const uint8_t> msg = std::span<const uint8_t>(frame).subspan(4);
  std::size_t body = kHeaderSize;
  EXPECT_EQ(load_u16(&msg[body]), 36);
  EXPECT_EQ(load_u16(&msg[body + 2]), 5);
  uint32_t ctx = load_u32(&msg[body + 28]);
  EXPECT_EQ(load_u16(&msg[body + 32]), 2);  // preauth and signing; no ciphers offered
  EXPECT_EQ(ctx % 8, 0u);
  // The contexts can't start before the 36 fixed bytes and five 2-byte dialects end. With the
  // 64-byte header that is 110, so the first aligned position is 112.
  EXPECT_GE(ctx, body + 36 + 10);
  EXPECT_EQ(load_u16(&msg[ctx]), context::PreauthIntegrity);
  EXPECT_EQ(load_u16(&msg[ctx + 8]), 1);    // one hash
  EXPECT_EQ(load_u16(&msg[ctx + 10]), 32);  // salt length
  EXPECT_EQ(load_u16(&msg[ctx + 12]), kHashSha512);
  // A context is 8 bytes of its own header plus the data length stored at +2, rounded up to 8. The
  // preauth data is 6 bytes and a 32-byte salt, so from 112 it ends at 158 and the next one starts
  // at 160.
  std::size_t next = (ctx + 8 + load_u16(&msg[ctx + 2]) + 7) & ~std::size_t{7};
  EXPECT_EQ(load_u16(&msg[next]), context::Signing);
  EXPECT_EQ(load_u16(&msg[next + 8]), 2);
  EXPECT_EQ(load_u16(&msg[next + 10]), signing_id::AesGmac);

  Bytes old(kFrameHead);
  req.dialects = {dialect::Smb202, dialect::Smb210};
  encode_negotiate_request(req, old);
  EXPECT_EQ(load_u32(&old[4 + body + 28]), 0u) << "no contexts below 3.1.1";
  // Two dialects take 4 bytes after the fixed 36, and no padding may follow them.
  EXPECT_EQ(old.size(), kFrameHead + 36 + 4);
}

// A 3.1.1 NEGOTIATE answer with the given contexts (type, data).
Bytes negotiate_answer(const std::vector<std::pair<uint16_t, Bytes>>& contexts) {
  // The buffer starts at the SMB2 header with no transport bytes in front, so a position in it is
  // also the offset the message has to carry.
  Bytes m;
  Header h;
  h.flags = flags::ServerToRedir;
  encode_header(h, m);
  WireWriter w(m);
  w.u16(65);
  w.u16(kSigningEnabled);
  w.u16(dialect::Smb311);
  w.u16(static_cast<uint16_t>(contexts.size()));
  w.zeros(16);
  w.u32(caps::LargeMtu);
  w.u32(8 << 20);
  w.u32(8 << 20);
  w.u32(8 << 20);
  w.zeros(16);
  w.u16(0);
  w.u16(0);
  std::size_t ctx_at = w.pos();
  // The offset isn't known until the padding is written, so a zero holds its place and is patched.
  // Here the fixed fields end at 64 + 64 = 128, which is already aligned.
  w.u32(0);
  w.align(8);
  w.patch_u32(ctx_at, static_cast<uint32_t>(w.pos()));
  for (auto& [type, data] : contexts) {
    // Padding goes before each context and not after the last, so the message ends exactly at the
    // last data byte. The cut-short case below relies on that.
    w.align(8);
    w.u16(type);
    w.u16(static_cast<uint16_t>(data.size()));
    w.u32(0);
    w.bytes(data);
  }
  return m;
}

TEST(NegotiateResponse, ReadsTheChosenContexts) {
  auto r = decode_negotiate_response(negotiate_answer({{context::PreauthIntegrity, {1, 0, 0, 0, 1, 0}},
                                                       {0x7777, {1, 2, 3}},  // unknown: ignored
                                                       {context::Signing, {1, 0, 2, 0}}}));
  EXPECT_EQ(r.dialect, dialect::Smb311);
  EXPECT_EQ(r.preauth_hash, kHashSha512);
  EXPECT_EQ(r.signing_algorithm, signing_id::AesGmac);
  EXPECT_FALSE(r.cipher);
  EXPECT_EQ(r.max_read_size, 8u << 20);

  struct Case {
    const char* what;
    Bytes msg;
  };
  Bytes cut = negotiate_answer({{context::PreauthIntegrity, {1, 0, 0, 0, 1, 0}}});
  // Three of the six data bytes remain while the context still declares six.
  cut.resize(cut.size() - 3);
  // The first case counts two hashes where an answer must choose one. In the last, Bytes(2, 1) is
  // two bytes of value 1, which read as a count of 257 with no ids behind it.
  const Case bad[] = {
      {"two hashes chosen", negotiate_answer({{context::PreauthIntegrity, {2, 0, 0, 0, 1, 0, 1, 0}}})},
      {"context cut short", cut},
      {"context longer than the message", negotiate_answer({{context::Signing, Bytes(2, 1)}})},
  };
  for (const auto& c : bad) {
    EXPECT_THROW(decode_negotiate_response(c.msg), Error) << c.what;
  }
}

// FileDirectoryInformation entries: (name in UTF-16LE, next-entry offset).
Bytes dir_entries(const std::vector<std::pair<Bytes, uint32_t>>& entries) {
  Bytes out;
  for (auto& [name, next] : entries) {
    std::size_t start = out.size();
    WireWriter w(out);
    w.u32(next);
    w.u32(0);
    // The four timestamps differ by one, so a decoder that picks the wrong field is caught: the
    // last write time is the third and ends in 2.
    for (int i = 0; i < 4; ++i) w.u64(132000000000000000ull + i);
    w.u64(1234);  // end of file
    w.u64(4096);
    w.u32(0x20);
    w.u32(static_cast<uint32_t>(name.size()));
    w.bytes(name);
    // A nonzero next sets the entry's size, padding or truncating it. The fixed part is 64 bytes,
    // so a 30-byte name ends at 94 and next = 104 adds 10 zeros, while next = 8 cuts the entry
    // itself.
    if (next) out.resize(start + next);
  }
  return out;
}

// The create contexts of a durable open: each 8-byte aligned from the header, chained by Next,
// names and data where MS-SMB2 2.2.13.2 puts them.
TEST(CreateRequest, DurableLeaseAndDiskIdContexts) {
  CreateRequest req;
  req.path = "dir\\a.bin";
  Guid key{}, guid{};
  // The key runs from 0x00 and the GUID from 0xA0, so one byte is enough to tell which of them
  // landed at a position.
  for (uint8_t i = 0; i < 16; ++i) key[i] = i, guid[i] = 0xA0 + i;
  req.lease_key = key;
  req.durable_v2 = guid;
  req.query_disk_id = true;
  Bytes frame(kFrameHead);
  encode_create_request(req, frame);
  std::span<const uint8_t> msg = std::span<const uint8_t>(frame).subspan(4);
  std::size_t body = kHeaderSize;
  EXPECT_EQ(msg[body + 3], kOplockLevelLease);
  uint32_t at = load_u32(&msg[body + 48]);
  uint32_t length = load_u32(&msg[body + 52]);
  EXPECT_EQ(at % 8, 0u);
  // The context list comes after the 56 fixed bytes and the path, whose byte length is at +46. The
  // nine characters here take 18 bytes, so the list can start no earlier than 64 + 56 + 18 = 138,
  // aligned to 144.
  EXPECT_GE(at, body + 56 + load_u16(&msg[body + 46]));
  EXPECT_EQ(at + length, msg.size());
  const std::pair<std::string, std::size_t> expected[] = {{"DH2Q", 32}, {"RqLs", 32}, {"QFid", 0}};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    SCOPED_TRACE(expected[i].first);
    ASSERT_EQ(at % 8, 0u);
    uint32_t next = load_u32(&msg[at]);
    // Name and data offsets count from the start of their own context, not from the header.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&msg[at + load_u16(&msg[at + 4])]), load_u16(&msg[at + 6])),
              expected[i].first);
    EXPECT_EQ(load_u32(&msg[at + 12]), expected[i].second);
    // QFid is sent without data, so there is no data offset to follow.
    if (expected[i].second) {
      std::size_t data = at + load_u16(&msg[at + 10]);
      if (expected[i].first == "DH2Q") {
        EXPECT_EQ(msg[data + 16], 0xA0);  // the create GUID after 16 bytes
      }
      if (expected[i].first == "RqLs") {
        // Byte 1 is checked because byte 0 of the key is zero and would look the same as an
        // unfilled buffer.
        EXPECT_EQ(msg[data + 1], 1);                                      // the lease key first
        EXPECT_EQ(load_u32(&msg[data + 16]), lease::ReadCaching | lease::HandleCaching);
      }
    }
    // Next is zero for the last context and for no other; elsewhere it is the distance from this
    // context to the following one.
    EXPECT_EQ(next == 0, i + 1 == std::size(expected));
    at += next;
  }

  // a reclaim carries the file id and create GUID instead of asking for a new durable open
  CreateRequest again = req;
  again.durable_v2.reset();
  again.reclaim_v2 = CreateRequest::Reclaim{FileId{7}, guid};
  Bytes frame2(kFrameHead);
  encode_create_request(again, frame2);
  std::span<const uint8_t> msg2 = std::span<const uint8_t>(frame2).subspan(4);
  uint32_t first = load_u32(&msg2[body + 48]);
  // The 4-byte name follows 16 bytes of context header, and padding to 8 puts the data at 24. The
  // data is a 16-byte file id, a 16-byte GUID and 4 more bytes, 36 in all.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&msg2[first + 16]), 4), "DH2C");
  EXPECT_EQ(load_u32(&msg2[first + 12]), 36u);
  EXPECT_EQ(msg2[first + 24], 7);
  EXPECT_EQ(msg2[first + 24 + 16], 0xA0);
}

// Writes the low byte first: 0x1234 with n = 2 becomes 34 12. It overwrites in place, so the
// caller must already have n bytes at p.
void store(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void store_u16(uint8_t* p, uint16_t v) { store(p, v, 2); }
void store_u32(uint8_t* p, uint32_t v) { store(p, v, 4); }
void store_u64(uint8_t* p, uint64_t v) { store(p, v, 8); }

// A CREATE answer with contexts: what the client reads from them, and contexts that lie.
TEST(CreateResponse, ReadsContextsAndRefusesBadOnes) {
  auto context = [](const char* name, Bytes data, bool last) {
    Bytes c(24 + data.size(), 0);
    for (std::size_t i = 0; i < data.size(); ++i) c[24 + i] = data[i];
    // Next has to match the padding added below: 3 data bytes give 24 + 8 = 32, and the 27-byte
    // context is resized to 32. The last context has Next zero and stays unpadded.
    store_u32(&c[0], last ? 0 : static_cast<uint32_t>(24 + ((data.size() + 7) & ~std::size_t{7})));
    store_u16(&c[4], 16);
    store_u16(&c[6], 4);
    store_u16(&c[10], data.empty() ? 0 : 24);
    store_u32(&c[12], static_cast<uint32_t>(data.size()));
    for (int i = 0; i < 4; ++i) c[16 + i] = static_cast<uint8_t>(name[i]);
    if (!last) c.resize((c.size() + 7) & ~std::size_t{7}, 0);
    return c;
  };
  // offset_shift and length_extra falsify the stated place and size of the contexts while the
  // bytes themselves stay correct.
  auto response = [](const Bytes& contexts, uint32_t offset_shift = 0, uint32_t length_extra = 0) {
    Bytes m(kHeaderSize + 88, 0);
    store_u16(&m[kHeaderSize], 89);
    store_u64(&m[kHeaderSize + 48], 1234);  // EndOfFile
    uint32_t offset = contexts.empty() ? 0 : static_cast<uint32_t>(m.size());
    store_u32(&m[kHeaderSize + 80], offset + offset_shift);
    store_u32(&m[kHeaderSize + 84], static_cast<uint32_t>(contexts.size()) + length_extra);
    m.insert(m.end(), contexts.begin(), contexts.end());
    // Structure size 89 counts one byte of the variable part, so an answer without contexts still
    // carries that byte.
    if (contexts.empty()) m.push_back(0);
    return m;
  };
  Bytes lease(32, 0);
  lease[16] = lease::ReadCaching | lease::HandleCaching;
  Bytes disk(32, 0);
  disk[0] = 0x42;
  Bytes all = context("DH2Q", Bytes(8, 0), false);
  // ZZZZ is a name the client doesn't know and must step over; its 3-byte data also makes the walk
  // depend on Next and not on the data length.
  for (auto& part : {context("RqLs", lease, false), context("ZZZZ", Bytes(3, 9), false), context("QFid", disk, true)})
    all.insert(all.end(), part.begin(), part.end());
  auto r = decode_create_response(response(all));
  EXPECT_EQ(r.end_of_file, 1234u);
  EXPECT_TRUE(r.contexts.durable);
  EXPECT_EQ(r.contexts.lease_state, lease::ReadCaching | lease::HandleCaching);
  ASSERT_TRUE(r.contexts.disk_id);
  EXPECT_EQ((*r.contexts.disk_id)[0], 0x42);

  auto plain = decode_create_response(response({}));
  EXPECT_FALSE(plain.contexts.durable);
  EXPECT_FALSE(plain.contexts.disk_id);

  // The shift of -40 wraps in unsigned arithmetic to 152 - 40 = 112, which lies inside the fixed
  // fields. The durable answer has 4 bytes where the good one has 8, and Next = 4096 points far
  // beyond a 32-byte context.
  const std::pair<const char*, Bytes> bad[] = {
      {"contexts past the end", response(all, 0, 8)},
      {"contexts inside the fixed part", response(all, static_cast<uint32_t>(-40))},
      {"short durable answer", response(context("DH2Q", Bytes(4, 0), true))},
      {"next past the end", [&] {
         Bytes b = context("DH2Q", Bytes(8, 0), true);
         store_u32(&b[0], 4096);
         return response(b);
       }()},
  };
  for (const auto& [what, msg] : bad) {
    SCOPED_TRACE(what);
    EXPECT_THROW(decode_create_response(msg), Error);
  }
}

TEST(DirectoryInformation, WalksEntriesAndRefusesLoops) {
  auto a = utf8_to_utf16le("héllo wörld.txt");
  auto b = utf8_to_utf16le("𝄞 clef");  // a surrogate pair
  std::vector<DirEntry> out;
  decode_directory_information(dir_entries({{a, 104}, {b, 0}}), out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "héllo wörld.txt");
  EXPECT_EQ(out[1].name, "𝄞 clef");
  EXPECT_EQ(out[1].end_of_file, 1234u);
  EXPECT_EQ(out[1].last_write_time, 132000000000000002ull);

  // An offset of 8 falls inside the 64 fixed bytes. A lone entry with 104 points exactly at the
  // end of the buffer, where no entry follows. The bytes 00 D8 are the little-endian unit 0xD800,
  // a high surrogate with no partner.
  const std::pair<const char*, Bytes> bad[] = {
      {"next offset below an entry", dir_entries({{a, 8}, {b, 0}})},
      {"next offset past the buffer", dir_entries({{a, 104}}) },
      {"name past the buffer", [&] { auto d = dir_entries({{a, 0}}); d.resize(d.size() - 2); return d; }()},
      {"odd name length", dir_entries({{Bytes{0x41}, 0}})},
      {"lone surrogate", dir_entries({{Bytes{0x00, 0xD8}, 0}})},
  };
  for (const auto& [what, buf] : bad) {
    std::vector<DirEntry> sink;
    EXPECT_THROW(decode_directory_information(buf, sink), Error) << what;
  }
}

TEST(Utf8, RefusesWhatIsNotUtf8) {
  // In order: an overlong slash, an encoded surrogate, a code point above U+10FFFF, a sequence cut
  // short and a stray continuation byte.
  for (std::string s : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_THROW(utf8_to_utf16le(s), Error) << s.size();
  }
  EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le("Ünïcode dir")), "Ünïcode dir");
}

}  // namespace
}  // namespace vantrel::smb::wire

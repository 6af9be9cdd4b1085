// SMB2 codecs offline: request layouts the server is strict about, and answers a server could lie in.
#include <gtest/gtest.h>

#include "connection.hpp"
#include "wire/bytes.hpp"
#include "wire/negotiate.hpp"
#include "wire/query_directory.hpp"

namespace vantrel::smb::wire {
namespace {

using Bytes = std::vector<uint8_t>;

TEST(NegotiateRequest, ContextsAreAlignedFromTheHeader) {
  NegotiateRequest req;
  req.dialects = {dialect::Smb202, dialect::Smb210, dialect::Smb300, dialect::Smb302, dialect::Smb311};
  req.signing_algorithms = {signing_id::AesGmac, signing_id::AesCmac};
  for (uint8_t i = 0; i < 32; ++i) req.salt[i] = i;
  // the frame starts with the transport header, so buffer and header offsets differ by 4
  Bytes frame(kFrameHead);
  encode_negotiate_request(req, frame);
  std::span<const uint8_t> msg = std::span<const uint8_t>(frame).subspan(4);
  std::size_t body = kHeaderSize;
  EXPECT_EQ(load_u16(&msg[body]), 36);
  EXPECT_EQ(load_u16(&msg[body + 2]), 5);
  uint32_t ctx = load_u32(&msg[body + 28]);
  EXPECT_EQ(load_u16(&msg[body + 32]), 2);  // preauth and signing; no ciphers offered
  EXPECT_EQ(ctx % 8, 0u);
  EXPECT_GE(ctx, body + 36 + 10);
  EXPECT_EQ(load_u16(&msg[ctx]), context::PreauthIntegrity);
  EXPECT_EQ(load_u16(&msg[ctx + 8]), 1);    // one hash
  EXPECT_EQ(load_u16(&msg[ctx + 10]), 32);  // salt length
  EXPECT_EQ(load_u16(&msg[ctx + 12]), kHashSha512);
  std::size_t next = (ctx + 8 + load_u16(&msg[ctx + 2]) + 7) & ~std::size_t{7};
  EXPECT_EQ(load_u16(&msg[next]), context::Signing);
  EXPECT_EQ(load_u16(&msg[next + 8]), 2);
  EXPECT_EQ(load_u16(&msg[next + 10]), signing_id::AesGmac);

  Bytes old(kFrameHead);
  req.dialects = {dialect::Smb202, dialect::Smb210};
  encode_negotiate_request(req, old);
  EXPECT_EQ(load_u32(&old[4 + body + 28]), 0u) << "no contexts below 3.1.1";
  EXPECT_EQ(old.size(), kFrameHead + 36 + 4);
}

// A 3.1.1 NEGOTIATE answer with the given contexts (type, data).
Bytes negotiate_answer(const std::vector<std::pair<uint16_t, Bytes>>& contexts) {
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
  w.u32(0);
  w.align(8);
  w.patch_u32(ctx_at, static_cast<uint32_t>(w.pos()));
  for (auto& [type, data] : contexts) {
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
  cut.resize(cut.size() - 3);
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
    for (int i = 0; i < 4; ++i) w.u64(132000000000000000ull + i);
    w.u64(1234);  // end of file
    w.u64(4096);
    w.u32(0x20);
    w.u32(static_cast<uint32_t>(name.size()));
    w.bytes(name);
    if (next) out.resize(start + next);
  }
  return out;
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
  for (std::string s : {"\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xE2\x82", "\x80"}) {
    EXPECT_THROW(utf8_to_utf16le(s), Error) << s.size();
  }
  EXPECT_EQ(utf16le_to_utf8(utf8_to_utf16le("Ünïcode dir")), "Ünïcode dir");
}

}  // namespace
}  // namespace vantrel::smb::wire

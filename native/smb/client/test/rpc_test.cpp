// DCE/RPC PDUs, the srvsvc share list codec and the share enumeration call, against hand-made
// server replies.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "rpc.hpp"
#include "wire/dcerpc.hpp"
#include "wire/srvsvc.hpp"

namespace vantrel::smb {
namespace {

namespace dcerpc = wire::dcerpc;
namespace srvsvc = wire::srvsvc;

using Bytes = std::vector<uint8_t>;

// ---- a small builder for the server's side, written apart from the library's writer ----

struct Out {
  Bytes b;
  // Each appender returns the builder, so bytes are written in wire order as one chain. Nothing is
  // patched afterwards, so lengths must be known before they are written.
  Out& u8(uint8_t v) {
    b.push_back(v);
    return *this;
  }
  // The low byte goes first here and the low half first in u32, so u32(0x12345) appends 45 23 01
  // 00.
  Out& u16(uint16_t v) { return u8(v & 0xFF).u8(v >> 8); }
  Out& u32(uint32_t v) { return u16(v & 0xFFFF).u16(v >> 16); }
  Out& raw(const Bytes& x) {
    b.insert(b.end(), x.begin(), x.end());
    return *this;
  }
  // Alignment counts from the start of `b`, not from the start of a PDU. That works for a stub
  // built on its own, because a response puts the stub at offset 24, itself a multiple of 4.
  Out& pad4() {
    while (b.size() % 4) b.push_back(0xAA);  // padding content is never looked at
    return *this;
  }
  // [string] wchar_t*: max, offset, actual, units with NUL.
  Out& wstr(const std::u16string& s) {
    // Padding comes before a string, never after it. "IPC$" takes 12 bytes of counts and 10 of
    // text, so the next string first adds 2 bytes, and whatever follows the last string has to be
    // aligned by the caller.
    pad4();
    u32(s.size() + 1).u32(0).u32(s.size() + 1);
    for (char16_t c : s) u16(c);
    return u16(0);
  }
};

// Puts the 16-byte common header before `body` and works out the fragment length from it.
// `auth_length` is only declared: a caller that passes one must already have put the padding,
// trailer and verifier into `body`.
Bytes pdu(uint8_t type, uint8_t flags, uint32_t call_id, const Bytes& body, uint16_t auth_length = 0) {
  Out o;
  o.u8(5).u8(0).u8(type).u8(flags).u8(0x10).u8(0).u8(0).u8(0);
  o.u16(static_cast<uint16_t>(16 + body.size())).u16(auth_length).u32(call_id);
  return o.raw(body).b;
}

// Flag 1 marks the first fragment and 2 the last, so the default 3 is a whole answer in one PDU.
// The leading size is that of this fragment's stub, even when more fragments follow.
Bytes response(uint32_t call_id, const Bytes& stub, uint8_t flags = 3) {
  Out body;
  body.u32(static_cast<uint32_t>(stub.size())).u16(0).u8(0).u8(0).raw(stub);
  return pdu(2, flags, call_id, body.b);
}

// The status sits at offset 24 of a 32-byte PDU, after the header and the same 8 bytes a response
// has before its stub.
Bytes fault(uint32_t call_id, uint32_t status) {
  return pdu(3, 3, call_id, Out{}.u32(0).u16(0).u8(0).u8(0).u32(status).u32(0).b);
}

// Spelled out by hand instead of taken from ndr20_syntax(), so a byte order mistake in the library
// shows up as a mismatch instead of cancelling out.
const Bytes kNdr = {0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60};

// With the defaults this is an acceptance of 68 bytes. The tests below patch it by offset, so a
// change to the address or the field order moves the bytes they aim at.
Bytes bind_ack(uint32_t call_id, uint16_t result = 0, uint16_t reason = 0, uint16_t max_recv = 4280) {
  Out body;
  body.u16(4280).u16(max_recv).u32(0x12345);
  const std::string addr = "\\PIPE\\srvsvc";
  // The length counts the NUL: 12 characters give 13. The address then ends at offset 39 of the
  // PDU, and one byte of padding brings the result list to 40.
  body.u16(static_cast<uint16_t>(addr.size() + 1));
  for (char c : addr) body.u8(static_cast<uint8_t>(c));
  body.u8(0);
  // align to 4 from the start of the PDU (16 header bytes precede the body)
  while ((body.b.size() + 16) % 4) body.u8(0);
  body.u8(1).u8(0).u16(0);
  body.u16(result).u16(reason);
  // A refused context names no transfer syntax, so its 20 bytes are zero. They are still sent,
  // which keeps the PDU the same size either way.
  if (result == 0) body.raw(kNdr).u32(2);
  else body.raw(Bytes(16, 0)).u32(0);
  return pdu(12, 3, call_id, body.b);
}

struct Share {
  std::u16string name;
  uint32_t type;
  // No value is sent as a null pointer with no string behind it, while an empty remark still gets
  // a pointer and a string holding just the NUL.
  std::optional<std::u16string> remark;
};

// A level-1 NetShareEnumAll answer as a server lays it out in NDR.
Bytes enum_stub(const std::vector<Share>& shares, uint32_t status = 0, std::optional<uint32_t> resume = 0) {
  Out o;
  o.u32(1).u32(1).u32(0x20000);                   // level, arm, container pointer
  o.u32(static_cast<uint32_t>(shares.size()));    // EntriesRead
  o.u32(shares.empty() ? 0 : 0x20004);            // array pointer
  if (!shares.empty()) {
    // NDR sends the array's size again in front of its elements. The decoder has to compare it
    // with EntriesRead, and LyingCountsAreInvalidData makes the two disagree.
    o.u32(static_cast<uint32_t>(shares.size()));  // conformance
    uint32_t ref = 0x20008;
    for (const auto& s : shares) {
      // Every pointer that is not null gets its own referent number. The first share has 0x2000C
      // for its name and 0x20010 for its remark, and a missing remark uses up no number.
      const uint32_t name_ref = ref += 4;
      const uint32_t remark_ref = s.remark ? (ref += 4) : 0;
      o.u32(name_ref).u32(s.type).u32(remark_ref);
    }
    // NDR puts what pointers refer to after the whole array, so the strings follow all the
    // entries, in entry order and with the name before the remark.
    for (const auto& s : shares) {
      o.wstr(s.name);
      if (s.remark) o.wstr(*s.remark);
    }
  }
  o.pad4();
  o.u32(static_cast<uint32_t>(shares.size()));    // TotalEntries
  // A missing handle is a null pointer, which is not the same as a pointer to the value 0. The
  // decoder reports the first as no value and the second as 0.
  if (resume) o.u32(0x30000).u32(*resume);
  else o.u32(0);
  return o.u32(status).b;
}

template <class T>
T run(asio::awaitable<T> work) {
  // The coroutine is the only work on this context, so io.run() returns once it has finished and
  // its completion handler has filled either `error` or `out`.
  asio::io_context io;
  std::optional<T> out;
  std::exception_ptr error;
  // Asio calls the handler with a default-made T next to the exception when the coroutine fails,
  // so T must be default constructible and `v` counts only when `e` is null.
  asio::co_spawn(io, std::move(work), [&](std::exception_ptr e, T v) {
    if (e) error = e;
    else out = std::move(v);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

// Runs `fn` and returns the Error it throws (failing the test when it throws none).
template <class Fn>
Error error_of(Fn&& fn) {
  // Only Error is caught. Any other exception leaves this function and fails the test, which is
  // how an unplanned request to FakePipe becomes visible.
  try {
    fn();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no Error thrown";
  // The failure is already recorded, and this gives the caller something to go on with. No test
  // here expects Cancelled, so its class check fails too.
  return Error(ErrorClass::Cancelled, "none");
}

// ---- PDU encoding ----

TEST(DceRpc, BindOffersSrvsvcWithNdrInOneContext) {
  // The 72 bytes are the 16-byte header, 8 of fragment sizes and association, 4 for the context
  // count, 4 for the context itself, and two syntaxes of 20 bytes each.
  const Bytes got = dcerpc::encode_bind(7, srvsvc::interface_id(), dcerpc::ndr20_syntax());
  const Bytes want = {
      5, 0, 11, 3, 0x10, 0, 0, 0, 72, 0, 0, 0, 7, 0, 0, 0,  // header: bind, first|last, 72 bytes, call 7
      0xb8, 0x10, 0xb8, 0x10, 0, 0, 0, 0,                   // max xmit/recv 4280, new association
      1, 0, 0, 0,                                           // one context
      0, 0, 1, 0,                                           // context 0, one transfer syntax
      0xc8, 0x4f, 0x32, 0x4b, 0x70, 0x16, 0xd3, 0x01, 0x12, 0x78, 0x5a, 0x47, 0xbf, 0x6e, 0xe1, 0x88, 3, 0, 0, 0,
      0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11, 0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60, 2, 0, 0, 0};
  EXPECT_EQ(got, want);
}

TEST(DceRpc, RequestCarriesOpnumContextAndStub) {
  const Bytes stub = {1, 2, 3, 4, 5};
  // The arguments are call 9, context 0 and operation 15. The length of 29 is 16 of header, 8 of
  // request fields and the 5 stub bytes, which get no padding even though 5 is not a multiple of
  // 4.
  const Bytes got = dcerpc::encode_request(9, 0, 15, stub);
  const Bytes want = {5, 0, 0, 3, 0x10, 0, 0, 0, 29, 0, 0, 0, 9, 0, 0, 0,
                      5, 0, 0, 0, 0, 0, 15, 0, 1, 2, 3, 4, 5};
  EXPECT_EQ(got, want);
}

TEST(DceRpc, UuidTextIsCheckedAndLaidOutLittleEndian) {
  // The first three groups of the text are stored byte-swapped and the last two as written:
  // 8a885d04 becomes 04 5d 88 8a, while 9fe8 stays 9f e8.
  EXPECT_EQ(dcerpc::ndr20_syntax().uuid, (std::array<uint8_t, 16>{0x04, 0x5d, 0x88, 0x8a, 0xeb, 0x1c, 0xc9, 0x11,
                                                                   0x9f, 0xe8, 0x08, 0x00, 0x2b, 0x10, 0x48, 0x60}));
  // One text is empty, one a digit short and one a digit long. The last two have the right 36
  // characters, one with a dash missing and one with a digit that is not hex, so a length check
  // alone would let them through.
  for (const char* bad : {"", "8a885d04-1ceb-11c9-9fe8-08002b10486", "8a885d04-1ceb-11c9-9fe8-08002b1048600",
                          "8a885d041ceb-11c9-9fe8-08002b104860x", "8a885d04-1ceb-11c9-9fe8-08002b10486g"}) {
    EXPECT_EQ(error_of([&] { dcerpc::parse_uuid(bad); }).error_class(), ErrorClass::InvalidData) << bad;
  }
}

// ---- bind replies ----

TEST(DceRpc, BindAckAcceptsTheContext) {
  // The receive limit differs from the 4280 of the transmit limit, so a decoder that swapped the
  // two fields would be noticed.
  const auto r = dcerpc::decode_bind_reply(bind_ack(1, 0, 0, 5840), 1);
  EXPECT_TRUE(r.accepted);
  EXPECT_EQ(r.max_xmit_frag, 4280);
  EXPECT_EQ(r.max_recv_frag, 5840);
  EXPECT_EQ(r.assoc_group_id, 0x12345u);
  EXPECT_FALSE(r.fault_status);
  EXPECT_FALSE(r.rejected_reason);
}

TEST(DceRpc, BindRefusalsAndFaults) {
  {
    // A well-formed refusal is returned, not thrown. The reason number has to be read together
    // with `nak`, because a bind_ack result and a bind_nak number their reasons differently.
    const auto r = dcerpc::decode_bind_reply(bind_ack(1, 2, 1), 1);
    EXPECT_FALSE(r.accepted);
    ASSERT_TRUE(r.rejected_reason);
    EXPECT_EQ(dcerpc::bind_reject_reason_name(*r.rejected_reason, r.nak), "abstract_syntax_not_supported");
  }
  {
    const auto r = dcerpc::decode_bind_reply(pdu(13, 3, 1, Out{}.u16(4).u8(1).u8(5).u8(0).b), 1);
    EXPECT_FALSE(r.accepted);
    EXPECT_TRUE(r.nak);
    EXPECT_EQ(dcerpc::bind_reject_reason_name(*r.rejected_reason, r.nak), "protocol_version_not_supported");
  }
  {
    // A fault can answer a bind as well. Its status is kept apart from the rejection reason, and
    // net_share_enum_all reports it as the bind's failure.
    const auto r = dcerpc::decode_bind_reply(fault(1, 0x1C010003), 1);
    EXPECT_FALSE(r.accepted);
    EXPECT_EQ(r.fault_status, 0x1C010003u);
  }
}

TEST(DceRpc, MalformedBindRepliesAreInvalidData) {
  auto accepted_other_syntax = bind_ack(1);
  // The last 20 bytes are the syntax UUID and its version, so this flips one bit in the first byte
  // of the UUID.
  accepted_other_syntax[accepted_other_syntax.size() - 20] ^= 1;
  auto no_results = bind_ack(1);
  // The sum is the header, 8 bytes of sizes and association group, the 2-byte address length, the
  // 13-byte address and 1 byte of padding, which makes offset 40.
  no_results[16 + 8 + 2 + 13 + 1] = 0;  // n_results (after the address and its padding)
  auto big_endian = bind_ack(1);
  // The high half of byte 4 gives the integer byte order: 1 is little-endian and 0 is big-endian.
  big_endian[4] = 0x00;
  auto short_frag = bind_ack(1);
  short_frag[8] = 12;
  auto long_frag = bind_ack(1);
  // The low length byte goes from 68 to 69, so the PDU claims one byte more than the buffer holds.
  // The trailing case is the reverse: the length is right and the buffer has a byte too many.
  long_frag[8] += 1;
  Bytes trailing = bind_ack(1);
  trailing.push_back(0);
  const struct {
    const char* name;
    Bytes pdu;
    // A null text means that only the error class is checked.
    const char* text;
  } cases[] = {
      {"wrong call", bind_ack(2), "Invalid data: the RPC bind reply answers call 2 instead of call 1"},
      {"other syntax", accepted_other_syntax, "Invalid data: the RPC bind reply accepts a transfer syntax that was not offered"},
      {"no results", no_results, "Invalid data: the RPC bind reply accepts no presentation context"},
      {"big endian", big_endian, "Invalid data: the RPC bind reply uses big-endian data, which this client does not read"},
      {"short fragment", short_frag, "Invalid data: the RPC bind reply has a fragment length of 12, shorter than its header"},
      {"long fragment", long_frag, nullptr},
      {"trailing bytes", trailing, "Invalid data: the RPC bind reply is followed by 1 unexpected byte(s)"},
      {"response", response(1, {}), "Invalid data: the RPC bind reply is a response PDU (type 2)"},
      {"version 4", [] { auto p = bind_ack(1); p[0] = 4; return p; }(),
       "Invalid data: the RPC bind reply has RPC version 4.0 instead of 5.0"},
      {"empty", {}, nullptr},
  };
  for (const auto& c : cases) {
    const Error e = error_of([&] { dcerpc::decode_bind_reply(c.pdu, 1); });
    EXPECT_EQ(e.error_class(), ErrorClass::InvalidData) << c.name;
    if (c.text) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
  }
}

// ---- responses ----

TEST(DceRpc, ResponseFragmentsAreJoinedInOrder) {
  Bytes stub(100);
  // Each byte holds its own index, so a fragment that is dropped, repeated or joined in the wrong
  // place changes the result.
  for (std::size_t i = 0; i < stub.size(); ++i) stub[i] = static_cast<uint8_t>(i);
  Bytes wire;
  for (auto [from, to, flags] : {std::tuple{0, 40, 1}, {40, 80, 0}, {80, 100, 2}}) {
    const auto frag = response(4, Bytes(stub.begin() + from, stub.begin() + to), static_cast<uint8_t>(flags));
    wire.insert(wire.end(), frag.begin(), frag.end());
  }
  const auto r = dcerpc::decode_response(wire, 4);
  EXPECT_FALSE(r.fault_status);
  EXPECT_EQ(r.stub, stub);
}

TEST(DceRpc, ResponseStripsAnAuthenticationTrailer) {
  // stub, 4 bytes of auth padding, sec_trailer (pad length 4), 16 bytes of verifier
  Out body;
  // The declared 16 covers the verifier alone. Of the 60-byte fragment, 24 bytes are headers, 16
  // verifier, 8 trailer and 4 the padding the trailer announces, which leaves the 8 stub bytes.
  body.u32(8).u16(0).u8(0).u8(0).raw({1, 2, 3, 4, 5, 6, 7, 8}).raw({0, 0, 0, 0});
  body.u8(10).u8(6).u8(4).u8(0).u32(0).raw(Bytes(16, 0xEE));
  const auto r = dcerpc::decode_response(pdu(2, 3, 1, body.b, 16), 1);
  EXPECT_EQ(r.stub, (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(DceRpc, FaultEndsTheCall) {
  // The first fragment never gets its last one. The fault ends the call in its place, and the 8
  // stub bytes already collected are dropped, not returned as a partial answer.
  const auto first = response(3, Bytes(8, 1), 1);
  Bytes wire(first);
  const auto f = fault(3, 0x1C010002);
  wire.insert(wire.end(), f.begin(), f.end());
  const auto r = dcerpc::decode_response(wire, 3);
  ASSERT_TRUE(r.fault_status);
  EXPECT_EQ(dcerpc::fault_status_name(*r.fault_status), "nca_op_rng_error");
  EXPECT_TRUE(r.stub.empty());
}

TEST(DceRpc, MalformedResponsesAreInvalidData) {
  const Bytes part = response(1, Bytes(8, 0), 1);
  const auto joined = [](std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The header still says 32 bytes, 16 of header, 8 of response fields and 8 of stub, but only 31
  // are left.
  auto cut = response(1, Bytes(8, 0));
  cut.pop_back();
  auto lying_auth = response(1, Bytes(8, 0));
  lying_auth[10] = 200;  // auth_length beyond the fragment
  const struct {
    const char* name;
    Bytes wire;
    // A null text leaves the wording open. The fault cut short has its length patched to 20 to
    // match its bytes, so the length is consistent and what is missing is the status at offset 24.
    const char* text;
  } cases[] = {
      {"nothing", {}, "Invalid data: the RPC response ended before its last fragment"},
      {"no last fragment", part, "Invalid data: the RPC response ended before its last fragment"},
      {"no first fragment", response(1, Bytes(8, 0), 2), "Invalid data: the RPC response does not start with a first fragment"},
      {"two first fragments", joined({part, response(1, Bytes(8, 0), 3)}), "Invalid data: the RPC response repeats its first fragment"},
      {"other call in the middle", joined({part, response(2, Bytes(8, 0), 2)}), "Invalid data: the RPC response answers call 2 instead of call 1"},
      {"cut short", cut, "Invalid data: the RPC response has a fragment length of 32 but only 31 bytes arrived"},
      {"trailing bytes", joined({response(1, {}), Bytes{0}}), "Invalid data: the RPC response is followed by 1 unexpected byte(s)"},
      {"bind_ack", bind_ack(1), "Invalid data: the RPC response contains a bind_ack PDU (type 12)"},
      {"header only", pdu(2, 3, 1, {}), nullptr},
      {"auth beyond fragment", lying_auth, "Invalid data: the RPC response has an authentication trailer longer than its fragment"},
      {"fault cut short", [] { auto f = fault(1, 5); f.resize(20); f[8] = 20; return f; }(), nullptr},
  };
  for (const auto& c : cases) {
    const Error e = error_of([&] { dcerpc::decode_response(c.wire, 1); });
    EXPECT_EQ(e.error_class(), ErrorClass::InvalidData) << c.name;
    if (c.text) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
  }
}

TEST(DceRpc, StatusNames) {
  // A fault status may be an nca code, a Win32 RPC error or an NTSTATUS, and one lookup has to
  // name all three.
  EXPECT_EQ(dcerpc::fault_status_name(0x1C010003), "nca_unk_if");
  EXPECT_EQ(dcerpc::fault_status_name(0x000006F7), "RPC_X_BAD_STUB_DATA");
  EXPECT_EQ(dcerpc::fault_status_name(0xC0000022), "STATUS_ACCESS_DENIED");
  EXPECT_EQ(dcerpc::win32_error_name(124), "ERROR_INVALID_LEVEL");
  // A code without a name is shown as eight hex digits, so the number is not lost from an error
  // text.
  EXPECT_EQ(dcerpc::win32_error_name(0x4D5), "Win32Error(0x000004D5)");
}

// ---- srvsvc ----

TEST(Srvsvc, RequestStubLayout) {
  const Bytes got = srvsvc::encode_net_share_enum_all("\\\\ab", 7);
  const Bytes want = {
      0x00, 0x00, 0x02, 0x00,                          // ServerName referent
      5, 0, 0, 0, 0, 0, 0, 0, 5, 0, 0, 0,              // max 5, offset 0, actual 5
      '\\', 0, '\\', 0, 'a', 0, 'b', 0, 0, 0, 0, 0,    // "\\ab" + NUL, padded to 4
      1, 0, 0, 0, 1, 0, 0, 0,                          // Level 1, union arm 1
      0x04, 0x00, 0x02, 0x00, 0, 0, 0, 0, 0, 0, 0, 0,  // container: 0 entries, null array
      0xff, 0xff, 0xff, 0xff,                          // MAX_PREFERRED_LENGTH
      0x08, 0x00, 0x02, 0x00, 7, 0, 0, 0};             // ResumeHandle
  EXPECT_EQ(got, want);
  // No server name: a null pointer, and the rest unchanged.
  const Bytes anon = srvsvc::encode_net_share_enum_all("", 0);
  // The full stub above has 60 bytes. A null name drops its 12 bytes of counts and 12 of text,
  // leaving 36.
  EXPECT_EQ(anon.size(), 36u);
  EXPECT_EQ(Bytes(anon.begin(), anon.begin() + 4), Bytes(4, 0));
}

TEST(Srvsvc, DecodesSharesOfEveryKind) {
  // The share types carry flags in their high bits and must come through unmasked. The last two
  // names need multi-byte UTF-8 and a surrogate pair, and the last remark starts with half a pair.
  const std::vector<Share> shares = {
      {u"media", 0x00000000, u"Music and films"},
      {u"ADMIN$", 0x80000000, u"Remote Admin"},
      {u"IPC$", 0x80000003, u"IPC Service (Samba)"},
      {u"printer", 0x00000001, u""},
      {u"tmp", 0x40000000, std::nullopt},
      {u"h\u00e9llo w\u00f6rld", 0, u"\u00dcn\u00efcode \u6587\u4ef6"},
      {u"\U0001F3B5 music", 0, u"\xD800 lone"},
  };
  const auto r = srvsvc::decode_net_share_enum_all(enum_stub(shares, 0, 0));
  EXPECT_EQ(r.status, 0u);
  EXPECT_EQ(r.total_entries, shares.size());
  EXPECT_EQ(r.resume_handle, 0u);
  // A null remark and an empty one both become an empty string, and the lone surrogate becomes
  // U+FFFD. One literal is split before "code" because c is a hex digit and would be taken into
  // the escape.
  const std::vector<std::tuple<std::string, uint32_t, std::string>> want = {
      {"media", 0, "Music and films"},
      {"ADMIN$", 0x80000000, "Remote Admin"},
      {"IPC$", 0x80000003, "IPC Service (Samba)"},
      {"printer", 1, ""},
      {"tmp", 0x40000000, ""},
      {"h\xC3\xA9llo w\xC3\xB6rld", 0, "\xC3\x9Cn\xC3\xAF" "code \xE6\x96\x87\xE4\xBB\xB6"},
      {"\xF0\x9F\x8E\xB5 music", 0, "\xEF\xBF\xBD lone"},
  };
  // The loop indexes r.shares by the expected count, so a wrong size has to stop the test here.
  ASSERT_EQ(r.shares.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(r.shares[i].name, std::get<0>(want[i])) << i;
    EXPECT_EQ(r.shares[i].type, std::get<1>(want[i])) << i;
    EXPECT_EQ(r.shares[i].remark, std::get<2>(want[i])) << i;
  }
}

TEST(Srvsvc, EmptyListAndNullContainer) {
  // With no handle sent, resume_handle must be empty, not 0 as in the test above.
  const auto empty = srvsvc::decode_net_share_enum_all(enum_stub({}, 0, std::nullopt));
  EXPECT_TRUE(empty.shares.empty());
  EXPECT_FALSE(empty.resume_handle);
  // An error answer often comes with a null container.
  const Bytes null_ctr = Out{}.u32(1).u32(1).u32(0).u32(0).u32(0).u32(5).b;
  const auto denied = srvsvc::decode_net_share_enum_all(null_ctr);
  EXPECT_TRUE(denied.shares.empty());
  EXPECT_EQ(denied.status, 5u);
}

TEST(Srvsvc, EveryTruncationIsInvalidData) {
  const Bytes stub = enum_stub({{u"media", 0, u"films"}, {u"IPC$", 0x80000003, u""}});
  // The loop stops before the full size, so each input lacks at least the last byte of the status.
  // Even a stub whose shares are all complete must then be refused.
  for (std::size_t n = 0; n < stub.size(); ++n) {
    const Bytes cut(stub.begin(), stub.begin() + n);
    EXPECT_EQ(error_of([&] { srvsvc::decode_net_share_enum_all(cut); }).error_class(), ErrorClass::InvalidData)
        << "cut at " << n;
  }
}

TEST(Srvsvc, LyingCountsAreInvalidData) {
  const Bytes good = enum_stub({{u"media", 0, u"films"}, {u"IPC$", 3, u""}});
  // Works on a copy of `good`, so each case has just the lie it names and the rest of the stub
  // stays consistent.
  auto patch32 = [&](std::size_t at, uint32_t v) {
    Bytes b = good;
    for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    return b;
  };
  // Offsets in `good`: 0 level, 4 arm, 8 container ptr, 12 EntriesRead, 16 array ptr, 20 max count,
  // 24.. two 12-byte entries, 48 first string (max, offset, actual).
  const struct {
    const char* name;
    Bytes stub;
    const char* text;
  } cases[] = {
      {"level 2", patch32(0, 2), "Invalid data: the srvsvc share list is at level 2 (arm 1) instead of level 1"},
      {"arm differs", patch32(4, 0), "Invalid data: the srvsvc share list is at level 1 (arm 0) instead of level 1"},
      {"huge count", patch32(12, 0x40000000), "Invalid data: the srvsvc share list counts 1073741824 shares but sends an array of 2"},
      {"huge count and conformance", patch32(20, 0x40000000), nullptr},
      {"count without array", patch32(16, 0), "Invalid data: the srvsvc share list counts 2 shares but sends none"},
      {"actual above max", patch32(56, 7), "Invalid data: the srvsvc share list gives a share name of 7 characters at offset 0 in room for 6"},
      {"offset above max", patch32(52, 9), nullptr},
      {"huge actual", patch32(56, 0xFFFFFFFF), nullptr},
      {"string past the end", [&] {
         // The maximum at 48 and the actual count at 56 are given the same huge value, so
         // comparing them finds nothing and only the bytes that are left can show the lie.
         Bytes b = patch32(48, 0x7FFFFFFF);
         for (int i = 0; i < 4; ++i) b[56 + i] = static_cast<uint8_t>(0x7FFFFFFF >> (8 * i));
         return b;
       }(), nullptr},
  };
  for (const auto& c : cases) {
    const Error e = error_of([&] { srvsvc::decode_net_share_enum_all(c.stub); });
    EXPECT_EQ(e.error_class(), ErrorClass::InvalidData) << c.name;
    if (c.text) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
  }
  // Both counts agreeing on a huge number still cannot make the decoder allocate for it.
  Bytes both = patch32(12, 0x40000000);
  // `good` has 152 bytes and its entries start at 24. The 128 bytes from there hold at most 10
  // entries of 12 bytes, which is the limit the text gives.
  for (int i = 0; i < 4; ++i) both[20 + i] = static_cast<uint8_t>(0x40000000 >> (8 * i));
  EXPECT_EQ(error_of([&] { srvsvc::decode_net_share_enum_all(both); }).text(),
            "Invalid data: the srvsvc share list counts 1073741824 shares but has room for at most 10");
}

TEST(Srvsvc, Utf8RoundTripAndRepair) {
  // The text has one character each of 1, 2, 3 and 4 UTF-8 bytes. The last becomes a surrogate
  // pair in UTF-16.
  const std::string text = "a\xC3\xA9\xE6\x96\x87\xF0\x9F\x8E\xB5";
  EXPECT_EQ(srvsvc::utf16_to_utf8(srvsvc::utf8_to_utf16(text)), text);
  EXPECT_EQ(srvsvc::utf8_to_utf16(text), u"a\u00e9\u6587\U0001F3B5");
  // overlong, truncated, stray continuation, encoded surrogate
  EXPECT_EQ(srvsvc::utf8_to_utf16("\xC0\xAF" "x" "\xE6\x96" "y" "\x80" "\xED\xA0\x80"),
            u"\uFFFD\uFFFDx\uFFFD\uFFFDy\uFFFD\uFFFD\uFFFD\uFFFD");
  EXPECT_EQ(srvsvc::utf16_to_utf8(u"\xDC00x"), "\xEF\xBF\xBDx");
}

// ---- the whole call ----

// A scripted pipe: checks each request PDU and answers with the next prepared reply.
struct FakePipe {
  std::vector<Bytes> replies;
  std::vector<Bytes> requests;
  PipeTransceive transceive() {
    // The closure holds a pointer to this pipe, and a coroutine lambda reads its captures from the
    // closure object. Both the FakePipe and the returned PipeTransceive must therefore outlive the
    // call.
    return [this](Bytes request) -> asio::awaitable<Bytes> {
      requests.push_back(std::move(request));
      // This is not an Error, so error_of lets it through and the test fails if the client sends
      // more than was scripted.
      if (requests.size() > replies.size()) throw std::runtime_error("unexpected request");
      co_return replies[requests.size() - 1];
    };
  }
};

// The top byte is widened before its shift, because shifting it by 24 as an int could reach the
// sign bit.
uint32_t call_id_of(const Bytes& p) { return p[12] | p[13] << 8 | p[14] << 16 | static_cast<uint32_t>(p[15]) << 24; }

TEST(NetShareEnumAll, BindsThenListsFromFragmentedReply) {
  const std::vector<Share> shares = {{u"media", 0, u"films"}, {u"IPC$", 0x80000003, u"IPC Service"}};
  const Bytes stub = enum_stub(shares);
  Bytes reply;
  // The 172-byte stub goes out as ten fragments of 16 bytes and one of 12. The cuts fall inside
  // strings, so the stub can be decoded only after it is joined.
  for (std::size_t at = 0; at < stub.size(); at += 16) {
    const std::size_t end = std::min(stub.size(), at + 16);
    const uint8_t flags = (at == 0 ? 1 : 0) | (end == stub.size() ? 2 : 0);
    const auto frag = response(2, Bytes(stub.begin() + at, stub.begin() + end), flags);
    reply.insert(reply.end(), frag.begin(), frag.end());
  }
  // Call ids start at 1 with the bind and go up by one for each request, so prepared replies must
  // be numbered the same way.
  FakePipe pipe{{bind_ack(1), reply}, {}};
  const auto got = run(net_share_enum_all(pipe.transceive(), "server"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].name, "IPC$");
  EXPECT_EQ(got[1].type, 0x80000003u);
  EXPECT_EQ(got[1].remark, "IPC Service");
  ASSERT_EQ(pipe.requests.size(), 2u);
  EXPECT_EQ(pipe.requests[0][2], 11);  // bind
  EXPECT_EQ(call_id_of(pipe.requests[0]), 1u);
  EXPECT_EQ(pipe.requests[1][2], 0);  // request
  EXPECT_EQ(call_id_of(pipe.requests[1]), 2u);
  EXPECT_EQ(pipe.requests[1][22], 15);  // opnum
  // The plain name "server" is sent with two backslashes in front. The stub starts at offset 24 of
  // the request, after the operation number at 22.
  const Bytes expected_stub = srvsvc::encode_net_share_enum_all("\\\\server", 0);
  EXPECT_EQ(Bytes(pipe.requests[1].begin() + 24, pipe.requests[1].end()), expected_stub);
}

TEST(NetShareEnumAll, FollowsMoreDataWithTheResumeHandle) {
  // Status 234 says that more shares follow, so the client asks again with handle 1. The second
  // answer has status 0 and ends the loop even though it carries a handle too.
  FakePipe pipe{{bind_ack(1), response(2, enum_stub({{u"a", 0, u""}}, 234, 1)),
                 response(3, enum_stub({{u"b", 0, u""}}, 0, 2))},
                {}};
  const auto got = run(net_share_enum_all(pipe.transceive(), "\\\\srv"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].name, "a");
  EXPECT_EQ(got[1].name, "b");
  // One bind serves both calls, so there are three requests and not four.
  ASSERT_EQ(pipe.requests.size(), 3u);
  const Bytes& second = pipe.requests[2];
  EXPECT_EQ(Bytes(second.end() - 4, second.end()), (Bytes{1, 0, 0, 0}));  // resume handle sent back
}

TEST(NetShareEnumAll, FailuresCarryClearTexts) {
  const struct {
    const char* name;
    std::vector<Bytes> replies;
    ErrorClass cls;
    const char* text;
    // The NTSTATUS the Error should carry. Only access denied is translated, from code 5 in a
    // fault or in the call's own status. The other failures leave it empty.
    std::optional<uint32_t> status;
  } cases[] = {
      {"bind refused", {bind_ack(1, 2, 1)}, ErrorClass::Protocol,
       "Protocol error: abstract_syntax_not_supported during RPC Bind", std::nullopt},
      {"bind_nak", {pdu(13, 3, 1, Out{}.u16(0).u8(0).b)}, ErrorClass::Protocol,
       "Protocol error: reason_not_specified during RPC Bind", std::nullopt},
      {"bind fault", {fault(1, 5)}, ErrorClass::Protocol, "Protocol error: ERROR_ACCESS_DENIED during RPC Bind",
       0xC0000022},
      {"call fault", {bind_ack(1), fault(2, 0x1C010002)}, ErrorClass::Protocol,
       "Protocol error: nca_op_rng_error during NetShareEnumAll", std::nullopt},
      {"access denied", {bind_ack(1), response(2, enum_stub({}, 5))}, ErrorClass::Protocol,
       "Protocol error: ERROR_ACCESS_DENIED during NetShareEnumAll", 0xC0000022},
      {"invalid level", {bind_ack(1), response(2, enum_stub({}, 124))}, ErrorClass::Protocol,
       "Protocol error: ERROR_INVALID_LEVEL during NetShareEnumAll", std::nullopt},
      {"more data without a handle", {bind_ack(1), response(2, enum_stub({{u"a", 0, u""}}, 234, std::nullopt))},
       ErrorClass::InvalidData,
       "Invalid data: the srvsvc share list reports more shares but gives no way to fetch them", std::nullopt},
      {"more data without shares", {bind_ack(1), response(2, enum_stub({}, 234, 1))}, ErrorClass::InvalidData,
       "Invalid data: the srvsvc share list reports more shares but gives no way to fetch them", std::nullopt},
      {"tiny fragment limit", {bind_ack(1, 0, 0, 40)}, ErrorClass::InvalidData,
       "Invalid data: the server takes RPC fragments of at most 40 bytes, too few for the 84-byte share list "
       "request",
       std::nullopt},
      {"garbage reply", {bind_ack(1), Bytes{1, 2, 3}}, ErrorClass::InvalidData, nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    FakePipe pipe{c.replies, {}};
    // The name matters to the fragment limit case: "\\srv" with its NUL takes 12 bytes, which
    // makes a 60-byte stub and, with 24 bytes of headers, the 84 in the text.
    const Error e = error_of([&] { run(net_share_enum_all(pipe.transceive(), "srv")); });
    EXPECT_EQ(e.error_class(), c.cls) << c.name;
    if (c.text) {
      EXPECT_EQ(e.text(), c.text) << c.name;
    }
    EXPECT_EQ(e.nt_status(), c.status) << c.name;
  }
}

TEST(NetShareEnumAll, EndlessMoreDataIsCut) {
  FakePipe pipe;
  pipe.replies.push_back(bind_ack(1));
  // The script has 198 answers ready, well above the limit of 64 calls, so the error comes from
  // the client's own limit and not from the pipe running dry.
  for (uint32_t call = 2; call < 200; ++call) pipe.replies.push_back(response(call, enum_stub({{u"a", 0, u""}}, 234, 1)));
  const Error e = error_of([&] { run(net_share_enum_all(pipe.transceive(), "srv")); });
  EXPECT_EQ(e.text(), "Invalid data: the srvsvc share list still reports more shares after 64 calls");
}

TEST(NetShareEnumAll, TransportFailurePassesThrough) {
  PipeTransceive broken = [](Bytes) -> asio::awaitable<Bytes> {
    // The co_return below is never reached, but it makes the lambda a coroutine. Without it the
    // error would be thrown by the call itself and not when the result is awaited.
    throw Error(ErrorClass::Disconnected, "Disconnected from server");
    co_return Bytes{};
  };
  const Error e = error_of([&] { run(net_share_enum_all(broken, "srv")); });
  // The pipe's own error keeps its class and is not turned into a protocol or data error, so a
  // caller can still tell a lost connection from a bad answer.
  EXPECT_EQ(e.error_class(), ErrorClass::Disconnected);
}

}  // namespace
}  // namespace vantrel::smb

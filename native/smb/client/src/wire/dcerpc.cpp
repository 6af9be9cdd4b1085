/*
 * Encodes the bind and request PDUs of an RPC client and decodes the replies to them. An encoder
 * starts the common header, appends the body and then has the fragment length patched in, once the
 * total size is known. A decoder reads the header with one Reader over all bytes at hand, then
 * opens a second Reader limited to that fragment, so bounds and alignment count from the start of
 * the PDU. The caller ties the two sides together by passing the same call_id to both. Malformed
 * bytes raise an invalid_data error, while faults and refused binds come back as fields of the
 * reply.
 */
#include "wire/dcerpc.hpp"

#include <cstdio>
#include <string>

#include "error_texts.hpp"

namespace vantrel::smb::wire::dcerpc {

namespace {

std::string hex32(uint32_t v) {
  char buf[16];
  // The text takes ten characters and a NUL, so it fits the buffer; 5 becomes "0x00000005".
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

// Returns -1 for anything but a hex digit, which parse_uuid must test before it combines two
// digits into a byte.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Common header (C706 12.6.3.1).
struct Header {
  uint8_t type = 0;
  uint8_t flags = 0;
  uint16_t frag_length = 0;
  uint16_t auth_length = 0;
  uint32_t call_id = 0;
};

std::string_view type_name(uint8_t type) {
  // The enum has a fixed uint8_t base, so casting any byte is well defined, and values without a
  // case fall through to "unknown".
  switch (static_cast<PacketType>(type)) {
    case PacketType::Request: return "request";
    case PacketType::Response: return "response";
    case PacketType::Fault: return "fault";
    case PacketType::Bind: return "bind";
    case PacketType::BindAck: return "bind_ack";
    case PacketType::BindNak: return "bind_nak";
  }
  return "unknown";
}

// Reads the common header at the start of `r` and checks what every PDU of this client must
// satisfy: version 5.0, little-endian integers, a fragment length that covers the header and
// fits in the bytes at hand, and the expected call.
Header read_header(Reader& r, uint32_t call_id) {
  // Taken before the first read because remaining() shrinks with each one, while frag_length
  // counts from the first header byte.
  const std::size_t available = r.remaining();
  const uint8_t vers = r.u8();
  const uint8_t minor = r.u8();
  Header h;
  h.type = r.u8();
  h.flags = r.u8();
  const auto drep = r.bytes(4);
  h.frag_length = r.u16();
  h.auth_length = r.u16();
  h.call_id = r.u32();
  // The byte order has to be checked before the lengths are believed: a big-endian length of 24
  // (00 18) would read here as 0x1800, or 6144, and give a misleading error.
  if (vers != 5 || minor != 0) {
    r.fail("has RPC version " + std::to_string(vers) + "." + std::to_string(minor) + " instead of 5.0");
  }
  // drep[0] high nibble 1 = little-endian integers (C706 14.1); the big-endian form is never
  // sent to a client that itself declared little-endian, so it is refused rather than swapped.
  if ((drep[0] & 0xF0) != 0x10) r.fail("uses big-endian data, which this client does not read");
  if (h.frag_length < kCommonHeaderSize) {
    r.fail("has a fragment length of " + std::to_string(h.frag_length) + ", shorter than its header");
  }
  // Callers cut a subspan of frag_length bytes right after this returns, so a longer value must
  // not get past here.
  if (h.frag_length > available) {
    r.fail("has a fragment length of " + std::to_string(h.frag_length) + " but only " +
           std::to_string(available) + " bytes arrived");
  }
  if (h.call_id != call_id) {
    r.fail("answers call " + std::to_string(h.call_id) + " instead of call " + std::to_string(call_id));
  }
  return h;
}

// The fault body (C706 12.6.4.7): alloc_hint, p_cont_id, cancel_count, reserved, status.
uint32_t read_fault_status(Reader& r) {
  // Expects `r` to stand just behind the common header; these eight bytes bring it to offset 24,
  // where the status is.
  r.skip(4 + 2 + 1 + 1);
  return r.u32();
}

}  // namespace

// ---- Reader / Writer ----

void Reader::fail(std::string_view problem) const {
  // `problem` must read on from the name in what_, as in "the RPC response" followed by "is
  // truncated".
  std::string text(what_);
  text += ' ';
  text += problem;
  throw errors::invalid_data(text);
}

void Reader::need(std::size_t n) const {
  // Comparing with the remaining count, rather than adding n to pos_, keeps a huge n from wrapping
  // around. The position is untouched when this throws.
  if (n > remaining()) {
    fail("is truncated: " + std::to_string(n) + " more byte(s) needed at offset " + std::to_string(pos_) +
         " of " + std::to_string(data_.size()));
  }
}

uint8_t Reader::u8() {
  need(1);
  return data_[pos_++];
}

uint16_t Reader::u16() {
  need(2);
  // The bytes are promoted to int before the shift, so the high one is not lost: 34 12 gives
  // 0x1234.
  const uint16_t v = static_cast<uint16_t>(data_[pos_] | (data_[pos_ + 1] << 8));
  pos_ += 2;
  return v;
}

uint32_t Reader::u32() {
  need(4);
  // Each byte is widened to unsigned first, because shifting a promoted int left by 24 could reach
  // its sign bit.
  const uint32_t v = static_cast<uint32_t>(data_[pos_]) | (static_cast<uint32_t>(data_[pos_ + 1]) << 8) |
                     (static_cast<uint32_t>(data_[pos_ + 2]) << 16) |
                     (static_cast<uint32_t>(data_[pos_ + 3]) << 24);
  pos_ += 4;
  return v;
}

// Returns a view into the caller's buffer, not a copy, so it is usable only as long as that buffer
// lives.
std::span<const uint8_t> Reader::bytes(std::size_t n) {
  need(n);
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

void Reader::align(std::size_t n) {
  // The outer modulo turns a full step into no padding: with n = 4, position 26 skips 2 bytes and
  // position 28 skips none. n must not be zero.
  const std::size_t pad = (n - pos_ % n) % n;
  need(pad);
  pos_ += pad;
}

void Writer::u16(uint16_t v) {
  out_.push_back(static_cast<uint8_t>(v));
  out_.push_back(static_cast<uint8_t>(v >> 8));
}

void Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

// Pads with zero bytes up to the next multiple of n, which must not be zero.
void Writer::align(std::size_t n) {
  while (out_.size() % n != 0) out_.push_back(0);
}

void Writer::patch_u16(std::size_t at, uint16_t v) {
  // at() throws when the position has not been written yet, so patching can never grow the buffer.
  out_.at(at) = static_cast<uint8_t>(v);
  out_.at(at + 1) = static_cast<uint8_t>(v >> 8);
}

// ---- syntax identifiers ----

std::array<uint8_t, 16> parse_uuid(std::string_view text) {
  // Text form per C706 appendix A; on the wire the first three fields are little-endian
  // integers and the last eight bytes go as they are.
  static constexpr int group_digits[] = {8, 4, 4, 4, 12};
  uint8_t raw[16];
  std::size_t pos = 0, out = 0;
  for (int g = 0; g < 5; ++g) {
    // A dash is required before every group but the first.
    if (g > 0) {
      if (pos >= text.size() || text[pos] != '-') throw errors::invalid_data("malformed UUID text");
      ++pos;
    }
    for (int i = 0; i < group_digits[g]; i += 2) {
      // Both digits of the pair must exist before either is read.
      if (pos + 2 > text.size()) throw errors::invalid_data("malformed UUID text");
      const int hi = hex_digit(text[pos]), lo = hex_digit(text[pos + 1]);
      if (hi < 0 || lo < 0) throw errors::invalid_data("malformed UUID text");
      raw[out++] = static_cast<uint8_t>(hi << 4 | lo);
      pos += 2;
    }
  }
  // Rejects trailing text. By now the 32 digits have filled raw exactly.
  if (pos != text.size()) throw errors::invalid_data("malformed UUID text");
  std::array<uint8_t, 16> wire{};
  // Each entry is the index in raw that supplies that wire byte, so 8a885d04 goes out as 04 5d 88
  // 8a and 1ceb as eb 1c.
  const int order[16] = {3, 2, 1, 0, 5, 4, 7, 6, 8, 9, 10, 11, 12, 13, 14, 15};
  for (int i = 0; i < 16; ++i) wire[i] = raw[order[i]];
  return wire;
}

const SyntaxId& ndr20_syntax() {
  // Parsed once, on the first call; initialization of a local static is thread-safe and the
  // returned reference stays valid.
  static const SyntaxId id{parse_uuid("8a885d04-1ceb-11c9-9fe8-08002b104860"), 2, 0};
  return id;
}

// ---- PDUs ----

namespace {

// Writes the common header with a placeholder fragment length, patched by finish().
void begin_pdu(Writer& w, PacketType type, uint8_t flags, uint32_t call_id) {
  // The writer must be empty here, since finish() patches the length at the fixed offset 8, right
  // after these four bytes and the four of packed_drep.
  w.u8(5);  // rpc_vers
  w.u8(0);  // rpc_vers_minor
  w.u8(static_cast<uint8_t>(type));
  w.u8(flags);
  // packed_drep: little-endian integers, ASCII characters, IEEE floats (C706 14.1).
  w.u8(0x10);
  w.u8(0);
  w.u8(0);
  w.u8(0);
  w.u16(0);  // frag_length, patched
  w.u16(0);  // auth_length: no RPC-level authentication over the SMB pipe
  w.u32(call_id);
}

std::vector<uint8_t> finish(Writer& w) {
  // The size is narrowed to 16 bits, so a caller whose PDU can grow must check it first, as
  // encode_request does. A bind is always 72 bytes, stored as 48 00.
  w.patch_u16(8, static_cast<uint16_t>(w.size()));
  // Moves the buffer out, so the writer is spent afterwards.
  return std::move(w.data());
}

void write_syntax(Writer& w, const SyntaxId& s) {
  // The UUID is already in wire order and must not be swapped again; with the version this makes
  // 20 bytes.
  w.bytes(s.uuid);
  w.u16(s.major);
  w.u16(s.minor);
}

SyntaxId read_syntax(Reader& r) {
  SyntaxId s;
  const auto u = r.bytes(16);
  std::copy(u.begin(), u.end(), s.uuid.begin());
  s.major = r.u16();
  s.minor = r.u16();
  return s;
}

}  // namespace

std::vector<uint8_t> encode_bind(uint32_t call_id, const SyntaxId& abstract, const SyntaxId& transfer,
                                 uint16_t max_xmit_frag, uint16_t max_recv_frag) {
  // bind (C706 12.6.4.3).
  Writer w;
  begin_pdu(w, PacketType::Bind, kFirstFrag | kLastFrag, call_id);
  w.u16(max_xmit_frag);
  w.u16(max_recv_frag);
  w.u32(0);  // assoc_group_id: a new association
  // p_context_elem: one context
  w.u8(1);
  w.u8(0);
  w.u16(0);
  // Requests on this context must carry the same id, 0.
  w.u16(0);  // p_cont_id
  w.u8(1);   // n_transfer_syn
  w.u8(0);
  write_syntax(w, abstract);
  write_syntax(w, transfer);
  return finish(w);
}

BindReply decode_bind_reply(std::span<const uint8_t> pdu, uint32_t call_id) {
  Reader head(pdu, "the RPC bind reply");
  const Header h = read_header(head, call_id);
  // read_header has already refused a length beyond the buffer, so a difference can only mean
  // extra bytes and the subtraction below cannot wrap.
  if (h.frag_length != pdu.size()) {
    head.fail("is followed by " + std::to_string(pdu.size() - h.frag_length) + " unexpected byte(s)");
  }
  Reader r(pdu.first(h.frag_length), "the RPC bind reply");
  r.skip(kCommonHeaderSize);
  BindReply out;
  switch (static_cast<PacketType>(h.type)) {
    case PacketType::BindAck: {
      // bind_ack (C706 12.6.4.4).
      out.max_xmit_frag = r.u16();
      out.max_recv_frag = r.u16();
      out.assoc_group_id = r.u32();
      const uint16_t addr_len = r.u16();  // sec_addr: port_any_t
      r.skip(addr_len);
      // The results start on a multiple of 4 counted from the PDU start: a 13-byte address begins
      // at offset 26 and ends at 39, so one byte is skipped.
      r.align(4);
      const uint8_t n_results = r.u8();
      r.skip(3);
      if (n_results == 0) r.fail("accepts no presentation context");
      // Only one context was offered, so only the first result concerns it.
      const uint16_t result = r.u16();
      const uint16_t reason = r.u16();
      const SyntaxId transfer = read_syntax(r);
      if (result == 0) {
        // Compared with NDR 2.0 itself, not with what encode_bind was given, so this decoder suits
        // only binds that offer NDR 2.0.
        if (transfer != ndr20_syntax()) r.fail("accepts a transfer syntax that was not offered");
        out.accepted = true;
      } else {
        // Every nonzero result counts as a refusal; the transfer syntax is still read, but its
        // value is ignored.
        out.rejected_reason = reason;
      }
      return out;
    }
    case PacketType::BindNak:
      // bind_nak (C706 12.6.4.5): provider_reject_reason first.
      out.nak = true;
      out.rejected_reason = r.u16();
      return out;
    case PacketType::Fault:
      out.fault_status = read_fault_status(r);
      return out;
    default:
      // fail() does not return, so no return statement is needed after the switch.
      r.fail(std::string("is a ") + std::string(type_name(h.type)) + " PDU (type " + std::to_string(h.type) +
             ")");
  }
}

std::vector<uint8_t> encode_request(uint32_t call_id, uint16_t context_id, uint16_t opnum,
                                    std::span<const uint8_t> stub) {
  // request (C706 12.6.4.9): one fragment carrying the whole stub.
  Writer w;
  begin_pdu(w, PacketType::Request, kFirstFrag | kLastFrag, call_id);
  w.u32(static_cast<uint32_t>(stub.size()));  // alloc_hint
  w.u16(context_id);
  w.u16(opnum);
  w.bytes(stub);
  // Checked on the finished PDU so that the 24 header bytes count too: the largest stub that fits
  // is 65511 bytes. Without it finish() would silently cut the length to 16 bits.
  if (w.size() > 0xFFFF) {
    throw errors::invalid_data("the RPC request of " + std::to_string(w.size()) +
                               " bytes is too large for one fragment");
  }
  return finish(w);
}

CallReply decode_response(std::span<const uint8_t> bytes, uint32_t call_id) {
  CallReply out;
  std::size_t at = 0;
  bool first = true;
  for (;;) {
    Reader head(bytes.subspan(at), "the RPC response");
    // Reached on empty input, or when the previous fragment lacked the last-fragment flag and
    // nothing follows it.
    if (head.remaining() == 0) head.fail("ended before its last fragment");
    const Header h = read_header(head, call_id);
    // Limited to this fragment, so no read can run into the next one.
    Reader r(bytes.subspan(at, h.frag_length), "the RPC response");
    r.skip(kCommonHeaderSize);
    if (static_cast<PacketType>(h.type) == PacketType::Fault) {
      // A fault ends the call whatever came before it (C706 12.6.4.7).
      out.stub.clear();
      out.fault_status = read_fault_status(r);
      return out;
    }
    if (static_cast<PacketType>(h.type) != PacketType::Response) {
      r.fail(std::string("contains a ") + std::string(type_name(h.type)) + " PDU (type " +
             std::to_string(h.type) + ")");
    }
    // The flag must be set on the first pass and clear on each later one; either mismatch is
    // refused.
    if (first != ((h.flags & kFirstFrag) != 0)) {
      r.fail(first ? "does not start with a first fragment" : "repeats its first fragment");
    }
    first = false;
    // The body after the 24-byte header is stub data, up to the authentication trailer when
    // there is one (sec_trailer of 8 bytes + auth_length, preceded by auth_pad_length bytes of
    // padding; MS-RPCE 2.2.2.11).
    std::size_t stub_end = h.frag_length;
    if (h.auth_length != 0) {
      const std::size_t trailer = std::size_t{h.auth_length} + 8;
      // Must come before the subtractions below, which are unsigned and would wrap.
      if (h.frag_length < kRequestHeaderSize + trailer) {
        r.fail("has an authentication trailer longer than its fragment");
      }
      // With frag_length 100 and auth_length 16 the trailer is 24 bytes and starts at 76. A pad of
      // 4 then puts stub_end at 72, leaving 48 stub bytes after the 24-byte header.
      Reader sec(bytes.subspan(at + h.frag_length - trailer, 8), "the RPC response");
      sec.skip(2);
      const uint8_t pad = sec.u8();
      if (pad > h.frag_length - kRequestHeaderSize - trailer) {
        r.fail("has authentication padding longer than its stub");
      }
      stub_end = h.frag_length - trailer - pad;
    }
    // read_header lets lengths from 16 to 23 through, and for those the subtraction below would
    // wrap.
    if (stub_end < kRequestHeaderSize) r.fail("has a fragment shorter than the response header");
    r.skip(4 + 2 + 1 + 1);  // alloc_hint, p_cont_id, cancel_count, reserved
    const auto stub = r.bytes(stub_end - kRequestHeaderSize);
    out.stub.insert(out.stub.end(), stub.begin(), stub.end());
    // Steps over the whole fragment, trailer included. The length is at least 16, so the loop
    // always advances.
    at += h.frag_length;
    if (h.flags & kLastFrag) break;
  }
  if (at != bytes.size()) {
    throw errors::invalid_data("the RPC response is followed by " + std::to_string(bytes.size() - at) +
                               " unexpected byte(s)");
  }
  return out;
}

// ---- names for error texts ----

std::string fault_status_name(uint32_t status) {
  // C706 appendix E (nca status codes); Windows servers also fault with Win32 codes
  // (MS-RPCE 3.1.1.5.5) and NTSTATUS values.
  struct Entry {
    uint32_t code;
    const char* name;
  };
  static constexpr Entry nca[] = {
      {0x1C000001, "nca_s_fault_int_div_by_zero"},
      {0x1C000002, "nca_s_fault_addr_error"},
      {0x1C000003, "nca_s_fault_fp_div_zero"},
      {0x1C000004, "nca_s_fault_fp_underflow"},
      {0x1C000005, "nca_s_fault_fp_overflow"},
      {0x1C000006, "nca_s_fault_invalid_tag"},
      {0x1C000007, "nca_s_fault_invalid_bound"},
      {0x1C000008, "nca_rpc_version_mismatch"},
      {0x1C000009, "nca_unspec_reject"},
      {0x1C00000A, "nca_s_bad_actid"},
      {0x1C00000B, "nca_who_are_you_failed"},
      {0x1C00000C, "nca_manager_not_entered"},
      {0x1C00000D, "nca_s_fault_cancel"},
      {0x1C00000E, "nca_s_fault_ill_inst"},
      {0x1C00000F, "nca_s_fault_fp_error"},
      {0x1C000010, "nca_s_fault_int_overflow"},
      {0x1C000012, "nca_s_fault_unspec"},
      {0x1C000014, "nca_s_fault_pipe_empty"},
      {0x1C000015, "nca_s_fault_pipe_closed"},
      {0x1C000016, "nca_s_fault_pipe_order"},
      {0x1C000017, "nca_s_fault_pipe_discipline"},
      {0x1C000018, "nca_s_fault_pipe_comm_error"},
      {0x1C000019, "nca_s_fault_pipe_memory"},
      {0x1C00001A, "nca_s_fault_context_mismatch"},
      {0x1C00001B, "nca_s_fault_remote_no_memory"},
      {0x1C00001C, "nca_invalid_pres_context_id"},
      {0x1C00001D, "nca_unsupported_authn_level"},
      {0x1C00001F, "nca_invalid_checksum"},
      {0x1C000020, "nca_invalid_crc"},
      {0x1C000021, "nca_s_fault_user_defined"},
      {0x1C000022, "nca_s_fault_tx_open_failed"},
      {0x1C000023, "nca_s_fault_codeset_conv_error"},
      {0x1C000024, "nca_s_fault_object_not_found"},
      {0x1C000025, "nca_s_fault_no_client_stub"},
      {0x1C010002, "nca_op_rng_error"},
      {0x1C010003, "nca_unk_if"},
      {0x1C010006, "nca_wrong_boot_time"},
      {0x1C010009, "nca_s_you_crashed"},
      {0x1C01000B, "nca_proto_error"},
      {0x1C010013, "nca_out_args_too_big"},
      {0x1C010014, "nca_server_too_busy"},
      {0x1C010017, "nca_unsupported_type"},
  };
  // The exact table goes first, then the top two bits pick NTSTATUS, and the rest is taken as
  // Win32: 0xC0000022 goes to nt_status_name, 5 gives "ERROR_ACCESS_DENIED".
  for (const auto& e : nca) {
    if (e.code == status) return e.name;
  }
  if ((status & 0xC0000000u) == 0xC0000000u) return nt_status_name(status);
  return win32_error_name(status);
}

std::string win32_error_name(uint32_t code) {
  // MS-ERREF 2.2: the Win32 codes an RPC server of this kind answers with.
  struct Entry {
    uint32_t code;
    const char* name;
  };
  static constexpr Entry names[] = {
      {5, "ERROR_ACCESS_DENIED"},
      {8, "ERROR_NOT_ENOUGH_MEMORY"},
      {50, "ERROR_NOT_SUPPORTED"},
      {53, "ERROR_BAD_NETPATH"},
      {87, "ERROR_INVALID_PARAMETER"},
      {123, "ERROR_INVALID_NAME"},
      {124, "ERROR_INVALID_LEVEL"},
      {234, "ERROR_MORE_DATA"},
      {1717, "RPC_S_UNKNOWN_IF"},
      {1723, "RPC_S_SERVER_TOO_BUSY"},
      {1726, "RPC_S_CALL_FAILED"},
      {1728, "RPC_S_PROTOCOL_ERROR"},
      {1745, "RPC_S_PROCNUM_OUT_OF_RANGE"},
      {1752, "EPT_S_CANT_PERFORM_OP"},
      {1783, "RPC_X_BAD_STUB_DATA"},
      {2123, "NERR_BufTooSmall"},
      {2310, "NERR_NetNameNotFound"},
  };
  for (const auto& e : names) {
    if (e.code == code) return e.name;
  }
  // Unlisted codes keep their number, so 2 gives "Win32Error(0x00000002)".
  return "Win32Error(" + hex32(code) + ")";
}

std::string_view bind_reject_reason_name(uint16_t reason, bool nak) {
  // The two reply kinds number their reasons differently: 2 is "local_limit_exceeded" in a
  // bind_nak but "proposed_transfer_syntaxes_not_supported" in a bind_ack.
  if (nak) {
    // bind_nak provider_reject_reason (C706 12.6.3.1; MS-RPCE 2.2.2.5 adds 8 and 9).
    static constexpr std::string_view names[] = {
        "reason_not_specified",           "temporary_congestion",
        "local_limit_exceeded",           "called_paddr_unknown",
        "protocol_version_not_supported", "default_context_not_supported",
        "user_data_not_readable",         "no_psap_available",
        "authentication_type_not_recognized", "invalid_checksum"};
    // The position in the array is the code, so entries must not be reordered; 9 is the last one
    // known here.
    if (reason < std::size(names)) return names[reason];
    return "unknown_reject_reason";
  }
  // p_provider_reason_t of a refused context (C706 12.6.3.1).
  static constexpr std::string_view names[] = {"reason_not_specified", "abstract_syntax_not_supported",
                                               "proposed_transfer_syntaxes_not_supported",
                                               "local_limit_exceeded"};
  if (reason < std::size(names)) return names[reason];
  return "unknown_reject_reason";
}

}  // namespace vantrel::smb::wire::dcerpc

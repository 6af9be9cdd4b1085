// Connection-oriented DCE/RPC PDUs (C706 chapter 12 with the MS-RPCE 2.2.2 extensions) and the
// bounds-checked NDR 2.0 byte reader and writer (C706 chapter 14) that the RPC stubs build on.
// Only what a client needs over a named pipe without RPC-level authentication: bind, bind_ack,
// bind_nak, request, response and fault.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smb::wire::dcerpc {

// PDU types (C706 12.6.4; MS-RPCE 2.2.2.1).
enum class PacketType : uint8_t {
  Request = 0,
  Response = 2,
  Fault = 3,
  Bind = 11,
  BindAck = 12,
  BindNak = 13,
};

// pfc_flags (C706 12.6.3.1).
inline constexpr uint8_t kFirstFrag = 0x01;
inline constexpr uint8_t kLastFrag = 0x02;

inline constexpr std::size_t kCommonHeaderSize = 16;
// Request and response headers: common header + alloc_hint, p_cont_id and two more bytes.
inline constexpr std::size_t kRequestHeaderSize = 24;
// Fragment size this client offers in its bind; the server may lower it in the bind_ack.
inline constexpr uint16_t kDefaultMaxFrag = 4280;

// An interface or transfer syntax identifier: UUID in its NDR (little-endian fields) wire form
// plus the version (C706 12.6.3.1 p_syntax_id_t).
struct SyntaxId {
  std::array<uint8_t, 16> uuid{};
  uint16_t major = 0;
  uint16_t minor = 0;
  friend bool operator==(const SyntaxId&, const SyntaxId&) = default;
};

// Parses "xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx" into the wire form; throws on a malformed text.
std::array<uint8_t, 16> parse_uuid(std::string_view text);

// The NDR 2.0 transfer syntax 8a885d04-1ceb-11c9-9fe8-08002b104860 v2 (C706 appendix I).
const SyntaxId& ndr20_syntax();

// Bounds-checked little-endian reader over one byte span; every failure is InvalidData naming
// `what` (e.g. "the RPC response"). NDR alignment counts from the start of the span.
class Reader {
 public:
  Reader(std::span<const uint8_t> data, std::string_view what) : data_(data), what_(what) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  std::span<const uint8_t> bytes(std::size_t n);
  void skip(std::size_t n) { (void)bytes(n); }
  // NDR alignment of a primitive of size n (C706 14.2.2).
  void align(std::size_t n);

  std::size_t offset() const noexcept { return pos_; }
  std::size_t remaining() const noexcept { return data_.size() - pos_; }
  std::string_view what() const noexcept { return what_; }

  // Throws InvalidData "{what} {problem}".
  [[noreturn]] void fail(std::string_view problem) const;

 private:
  void need(std::size_t n) const;

  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  std::string_view what_;
};

// Little-endian writer with NDR alignment counted from the start of its buffer.
class Writer {
 public:
  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v);
  void u32(uint32_t v);
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void align(std::size_t n);
  // Overwrites a 16-bit value already written at `at`.
  void patch_u16(std::size_t at, uint16_t v);

  std::size_t size() const noexcept { return out_.size(); }
  std::vector<uint8_t>& data() noexcept { return out_; }

 private:
  std::vector<uint8_t> out_;
};

// A bind PDU offering one presentation context (id 0) for `abstract` with `transfer`.
std::vector<uint8_t> encode_bind(uint32_t call_id, const SyntaxId& abstract, const SyntaxId& transfer,
                                 uint16_t max_xmit_frag = kDefaultMaxFrag,
                                 uint16_t max_recv_frag = kDefaultMaxFrag);

// What the server answered to a bind. Exactly one of the three outcomes is set: an accepted
// context (ack with result 0), a rejection (ack with another result, or bind_nak), or a fault.
struct BindReply {
  // The server's own limits (C706 12.6.4.4): the largest fragment it sends, and the largest it
  // accepts, which bounds every request PDU.
  uint16_t max_xmit_frag = 0;
  uint16_t max_recv_frag = 0;
  uint32_t assoc_group_id = 0;
  bool accepted = false;
  // Set when the context was refused: the result's reason (p_provider_reason_t) for a bind_ack,
  // the provider_reject_reason for a bind_nak.
  std::optional<uint16_t> rejected_reason;
  bool nak = false;  // the reason above came from a bind_nak
  std::optional<uint32_t> fault_status;
};

// Decodes the server's reply to the bind with `call_id`.
BindReply decode_bind_reply(std::span<const uint8_t> pdu, uint32_t call_id);

// One request PDU (first and last fragment) for operation `opnum` on presentation context
// `context_id`, carrying the NDR stub.
std::vector<uint8_t> encode_request(uint32_t call_id, uint16_t context_id, uint16_t opnum,
                                    std::span<const uint8_t> stub);

// The reply to one request: the stub data of every response fragment joined, or a fault.
struct CallReply {
  std::vector<uint8_t> stub;
  std::optional<uint32_t> fault_status;
};

// Decodes the reply to the request with `call_id`: a run of response fragments back to back (as
// read from the pipe) from the first to the last, or a fault PDU.
CallReply decode_response(std::span<const uint8_t> bytes, uint32_t call_id);

// Names of the refusal and fault codes, for error texts.
std::string fault_status_name(uint32_t status);
// Published name of a Win32 error code (MS-ERREF 2.2) or "Win32Error(0x...)".
std::string win32_error_name(uint32_t code);
std::string_view bind_reject_reason_name(uint16_t reason, bool nak);

}  // namespace vantrel::smb::wire::dcerpc

/*
 * Encodes READ requests and locates the payload in READ responses. decode_read_response_head needs
 * only the start of a message plus its total size, so a caller can check the layout before the
 * payload has arrived. decode_read_response applies the same checks to a complete message.
 */
#include "wire/read.hpp"

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

void encode_read_request(const ReadRequest& req, std::vector<uint8_t>& out) {
  WireWriter w(out);
  w.u16(49);
  w.u8(static_cast<uint8_t>(kReadResponseFixed));  // Padding: where we want the data placed
  w.u8(0);
  w.u32(req.length);
  w.u64(req.offset);
  w.bytes(req.file_id);
  w.u32(0);  // MinimumCount
  w.u32(0);  // Channel
  w.u32(0);  // RemainingBytes
  w.u16(0);
  w.u16(0);
  w.u8(0);  // the variable part is never empty
}

ReadResponseLayout decode_read_response_head(std::span<const uint8_t> head, std::size_t message_size,
                                             std::size_t max_length) {
  WireReader r(head, "read response");
  r.seek(kHeaderSize);
  if (r.u16() != 17) r.fail("bad structure size");
  ReadResponseLayout l;
  l.data_offset = r.u8();
  r.u8();
  l.data_length = r.u32();
  if (l.data_length == 0) return l;  // nothing to place; the offset may be anything
  if (l.data_offset < kReadResponseFixed) r.fail("data overlaps the header");
  // The offset is tested first so the subtraction can't wrap. In a 1104-byte message with data at
  // 80, 1024 bytes fit and 1025 are refused.
  if (l.data_offset > message_size || l.data_length > message_size - l.data_offset)
    r.fail("data runs past the end of the message");
  if (l.data_length > max_length) r.fail("more data than was asked for");
  return l;
}

std::span<const uint8_t> decode_read_response(std::span<const uint8_t> msg) {
  // The message size also serves as the limit, so no smaller maximum applies here. The returned
  // span points into msg.
  auto l = decode_read_response_head(msg, msg.size(), msg.size());
  if (l.data_length == 0) return {};
  return msg.subspan(l.data_offset, l.data_length);
}

}  // namespace vantrel::smb::wire

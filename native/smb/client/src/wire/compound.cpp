/*
 * Builds compound messages for sending and takes received ones apart, using the NextCommand offset
 * in each header. Joining copies the messages and rewrites their NextCommand and flags, while
 * splitting copies nothing and returns views into the received buffer. The file id lookup is a
 * separate table of body offsets by command code.
 */
#include "wire/compound.hpp"

#include <algorithm>
#include <string>

#include "wire/bytes.hpp"

namespace vantrel::smb::wire {

namespace {

constexpr std::size_t kFlagsOffset = 16;

void store_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<std::size_t> request_file_id_offset(uint16_t command) {
  switch (command) {
    case 0x0006:  // CLOSE: StructureSize, Flags, Reserved (2.2.15)
    case 0x0007:  // FLUSH: StructureSize, Reserved1, Reserved2 (2.2.17)
    case 0x000B:  // IOCTL: StructureSize, Reserved, CtlCode (2.2.31)
    case 0x000E:  // QUERY_DIRECTORY: StructureSize, FileInformationClass, Flags, FileIndex (2.2.33)
      return 8;
    case 0x0008:  // READ: StructureSize, Padding, Flags, Length, Offset (2.2.19)
    case 0x0009:  // WRITE: StructureSize, DataOffset, Length, Offset (2.2.21)
    case 0x0011:  // SET_INFO: up to AdditionalInformation (2.2.39)
      return 16;
    case 0x0010:  // QUERY_INFO: up to Flags (2.2.37)
      return 24;
    default:
      return std::nullopt;
  }
}

// Appends to whatever out already holds. With 4 bytes there and messages of 92 and 88 bytes, the
// first starts at 4, gets 4 bytes of padding and NextCommand 96, and the second starts at 100.
std::vector<std::size_t> join_compound(std::span<const std::span<const uint8_t>> messages, bool related,
                                       std::vector<uint8_t>& out) {
  std::vector<std::size_t> starts;
  starts.reserve(messages.size());
  const std::size_t base = out.size();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    const auto& m = messages[i];
    // The patches below write inside the header, so a shorter part would have them land outside
    // it.
    if (m.size() < kHeaderSize) WireReader(m, "compound request").fail("a part is shorter than its header");
    // parts start 8-byte aligned from the first header (MS-SMB2 3.2.4.1.4)
    while ((out.size() - base) % 8) out.push_back(0);
    const std::size_t at = out.size();
    // The previous part's length is known only once its padding is in, so its NextCommand is
    // filled in here, one round late.
    if (i > 0) store_u32(&out[starts.back() + kNextCommandOffset], static_cast<uint32_t>(at - starts.back()));
    starts.push_back(at);
    out.insert(out.end(), m.begin(), m.end());
    // Clears any value the message came with; for the last part this 0 stays and ends the chain.
    store_u32(&out[at + kNextCommandOffset], 0);
    uint32_t flags = load_u32(&out[at + kFlagsOffset]) & ~flags::RelatedOperations;
    if (related && i > 0) flags |= flags::RelatedOperations;
    store_u32(&out[at + kFlagsOffset], flags);
  }
  return starts;
}

std::vector<std::span<const uint8_t>> split_compound(std::span<const uint8_t> msg) {
  const WireReader r(msg, "compound response");
  std::vector<std::span<const uint8_t>> parts;
  std::size_t at = 0;
  for (;;) {
    // The checks on next keep at within the message, so this subtraction cannot wrap. A next that
    // lands exactly on the end is caught here, with no bytes left.
    if (msg.size() - at < kHeaderSize) r.fail("a part is shorter than its header");
    if (parts.size() == kMaxCompoundParts)
      r.fail("more than " + std::to_string(kMaxCompoundParts) + " parts");
    const uint32_t next = load_u32(&msg[at + kNextCommandOffset]);
    if (next == 0) {
      parts.push_back(msg.subspan(at));
      return parts;
    }
    if (next % 8) r.fail("a part does not start 8-byte aligned");
    // A nonzero offset below the header size would make parts overlap.
    if (next < kHeaderSize) r.fail("a part is shorter than its header");
    if (next > msg.size() - at) r.fail("the next part starts beyond the message");
    parts.push_back(msg.subspan(at, next));
    at += next;
  }
}

}  // namespace vantrel::smb::wire

// Compounding (MS-SMB2 3.2.4.1.4, 3.3.4.1.3): several SMB2 messages in one transport message, each
// header's NextCommand giving the offset of the next 8-byte aligned header, 0 in the last.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "wire/header.hpp"

namespace vantrel::smb::wire {

// The FileId of a related request that uses the handle the previous request opened or used
// (MS-SMB2 3.2.4.1.4).
inline constexpr FileId kRelatedFileId{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                       0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// More parts than any compound this client sends gets back; a longer chain is refused.
inline constexpr std::size_t kMaxCompoundParts = 32;

// Byte offset of the NextCommand field in the SMB2 header.
inline constexpr std::size_t kNextCommandOffset = 20;

// Where the FileId of a request of `command` starts in its body (after the SMB2 header), for the
// commands that name one (MS-SMB2 2.2.14 onwards); nullopt for the others.
std::optional<std::size_t> request_file_id_offset(uint16_t command);

// Joins whole messages (each starting with its SMB2 header) into one compound: every message
// but the last is padded to 8 bytes and its NextCommand set to its padded length; with `related`
// every message but the first gets SMB2_FLAGS_RELATED_OPERATIONS. Returns where each message
// starts in the result; each message's bytes run to the next one's start (padding included, as
// its signature covers them, MS-SMB2 3.1.4.1) or to the end.
std::vector<std::size_t> join_compound(std::span<const std::span<const uint8_t>> messages, bool related,
                                       std::vector<uint8_t>& out);

// Splits a received message at its NextCommand offsets into its parts, each from its header to
// the next part (or the end). InvalidData when an offset is not 8-byte aligned, points outside
// the message or at less than a header, or the chain is longer than kMaxCompoundParts. A message
// whose NextCommand is 0 is one part.
std::vector<std::span<const uint8_t>> split_compound(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

// READ (MS-SMB2 2.2.19, 2.2.20).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/header.hpp"

namespace vantrel::smb::wire {

// Header plus the fixed part of a READ response: what must arrive before the payload can be placed.
inline constexpr std::size_t kReadResponseFixed = kHeaderSize + 16;

struct ReadRequest {
  FileId file_id{};
  uint64_t offset = 0;
  uint32_t length = 0;
};

struct ReadResponseLayout {
  uint32_t data_offset = 0;  // from the header's start
  uint32_t data_length = 0;
};

void encode_read_request(const ReadRequest& req, std::vector<uint8_t>& out);

// Checks the fixed part (`head` holds at least kReadResponseFixed bytes) against the message
// length and the most the caller asked for; the payload then lies at data_offset.
ReadResponseLayout decode_read_response_head(std::span<const uint8_t> head, std::size_t message_size,
                                             std::size_t max_length);
// The payload of a whole READ response held in memory.
std::span<const uint8_t> decode_read_response(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

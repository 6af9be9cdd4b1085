// QUERY_DIRECTORY (MS-SMB2 2.2.33, 2.2.34) with FileDirectoryInformation entries (MS-FSCC 2.4.10).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "vantrel/smb/client.hpp"
#include "wire/header.hpp"

namespace vantrel::smb::wire {

inline constexpr uint8_t kFileDirectoryInformation = 0x01;

namespace query_flags {
inline constexpr uint8_t RestartScans = 0x01;
}  // namespace query_flags

struct QueryDirectoryRequest {
  FileId file_id{};
  uint8_t flags = 0;
  std::string_view pattern = "*";
  uint32_t output_length = 65536;
};

void encode_query_directory_request(const QueryDirectoryRequest& req, std::vector<uint8_t>& out);
// Appends the entries of one response to `entries`.
void decode_query_directory_response(std::span<const uint8_t> msg, std::vector<DirEntry>& entries);
// The FileDirectoryInformation list alone (what the response's output buffer holds).
void decode_directory_information(std::span<const uint8_t> buffer, std::vector<DirEntry>& entries);

}  // namespace vantrel::smb::wire

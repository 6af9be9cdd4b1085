// CREATE (MS-SMB2 2.2.13, 2.2.14) and CLOSE (MS-SMB2 2.2.15, 2.2.16).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "wire/header.hpp"

namespace vantrel::smb::wire {

// Access mask bits (MS-SMB2 2.2.13.1.1, 2.2.13.1.2).
namespace access {
inline constexpr uint32_t ReadData = 0x00000001;  // also FILE_LIST_DIRECTORY
inline constexpr uint32_t WriteData = 0x00000002;
inline constexpr uint32_t ReadEa = 0x00000008;
inline constexpr uint32_t ReadAttributes = 0x00000080;
inline constexpr uint32_t Synchronize = 0x00100000;
inline constexpr uint32_t ReadControl = 0x00020000;
}  // namespace access

namespace share_access {
inline constexpr uint32_t Read = 0x1;
inline constexpr uint32_t Write = 0x2;
inline constexpr uint32_t Delete = 0x4;
}  // namespace share_access

inline constexpr uint32_t kFileOpen = 0x00000001;  // CreateDisposition FILE_OPEN

namespace create_options {
inline constexpr uint32_t DirectoryFile = 0x00000001;
inline constexpr uint32_t NonDirectoryFile = 0x00000040;
}  // namespace create_options

inline constexpr uint32_t kImpersonation = 0x00000002;

// File attributes (MS-FSCC 2.6).
namespace attr {
inline constexpr uint32_t Hidden = 0x00000002;
inline constexpr uint32_t Directory = 0x00000010;
inline constexpr uint32_t ReparsePoint = 0x00000400;
}  // namespace attr

struct CreateRequest {
  std::string_view path;  // UTF-8, "\" separated, no leading "\"
  uint32_t desired_access = 0;
  uint32_t share_access = share_access::Read | share_access::Write | share_access::Delete;
  uint32_t disposition = kFileOpen;
  uint32_t options = 0;
  uint32_t impersonation = kImpersonation;
};

struct CreateResponse {
  uint8_t oplock_level = 0;
  uint32_t create_action = 0;
  uint64_t creation_time = 0;
  uint64_t last_access_time = 0;
  uint64_t last_write_time = 0;
  uint64_t change_time = 0;
  uint64_t allocation_size = 0;
  uint64_t end_of_file = 0;
  uint32_t attributes = 0;
  FileId file_id{};
};

void encode_create_request(const CreateRequest& req, std::vector<uint8_t>& out);
CreateResponse decode_create_response(std::span<const uint8_t> msg);

void encode_close_request(const FileId& id, std::vector<uint8_t>& out);
void decode_close_response(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

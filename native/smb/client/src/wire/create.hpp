// CREATE (MS-SMB2 2.2.13, 2.2.14) with the create contexts the client uses for durable opens
// (durable handle v2, lease, on-disk id), CLOSE (MS-SMB2 2.2.15, 2.2.16), and the lease break
// notification and acknowledgment (MS-SMB2 2.2.23.2, 2.2.24.2).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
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

using Guid = std::array<uint8_t, 16>;

// Lease states (MS-SMB2 2.2.13.2.8).
namespace lease {
inline constexpr uint32_t ReadCaching = 0x01;
inline constexpr uint32_t HandleCaching = 0x02;
inline constexpr uint32_t WriteCaching = 0x04;
inline constexpr uint32_t BreakAckRequired = 0x01;  // lease break notification flag (2.2.23.2)
}  // namespace lease

inline constexpr uint8_t kOplockLevelLease = 0xFF;

struct CreateRequest {
  std::string_view path;  // UTF-8, "\" separated, no leading "\"
  uint32_t desired_access = 0;
  uint32_t share_access = share_access::Read | share_access::Write | share_access::Delete;
  uint32_t disposition = kFileOpen;
  uint32_t options = 0;
  uint32_t impersonation = kImpersonation;
  // Create contexts (MS-SMB2 2.2.13.2).
  std::optional<Guid> lease_key;         // "RqLs", v1, asking for `lease_state`
  uint32_t lease_state = lease::ReadCaching | lease::HandleCaching;
  std::optional<Guid> durable_v2;        // "DH2Q" with this create GUID (3.x only)
  struct Reclaim {
    FileId file_id{};
    Guid create_guid{};
  };
  std::optional<Reclaim> reclaim_v2;     // "DH2C": reconnect this durable open (3.x only)
  bool query_disk_id = false;            // "QFid"
};

// What the server answered in the create contexts the client understands.
struct CreateContextsAnswer {
  bool durable = false;                      // a "DH2Q" answer: the open is durable
  std::optional<uint32_t> lease_state;       // an "RqLs" answer: the lease granted
  std::optional<std::array<uint8_t, 16>> disk_id;  // a "QFid" answer: file id and volume id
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
  CreateContextsAnswer contexts;
};

// A lease break notification from the server (MS-SMB2 2.2.23.2).
struct LeaseBreak {
  uint32_t flags = 0;
  Guid lease_key{};
  uint32_t current_state = 0;
  uint32_t new_state = 0;
};

void encode_create_request(const CreateRequest& req, std::vector<uint8_t>& out);
CreateResponse decode_create_response(std::span<const uint8_t> msg);

void encode_close_request(const FileId& id, std::vector<uint8_t>& out);
void decode_close_response(std::span<const uint8_t> msg);

// The message id the server puts on an unsolicited break (MS-SMB2 3.3.4.6, 3.3.4.7).
inline constexpr uint64_t kUnsolicitedMessageId = 0xFFFFFFFFFFFFFFFFull;
// A lease break notification (StructureSize 44); nullopt for an oplock break (StructureSize 24).
std::optional<LeaseBreak> decode_lease_break(std::span<const uint8_t> msg);
void encode_lease_break_ack(const Guid& lease_key, uint32_t state, std::vector<uint8_t>& out);

}  // namespace vantrel::smb::wire

// TREE_CONNECT (MS-SMB2 2.2.9, 2.2.10) and TREE_DISCONNECT (MS-SMB2 2.2.11, 2.2.12).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace vantrel::smb::wire {

namespace share_type {
inline constexpr uint8_t Disk = 0x01;
inline constexpr uint8_t Pipe = 0x02;
inline constexpr uint8_t Print = 0x03;
}  // namespace share_type

namespace share_flags {
inline constexpr uint32_t Dfs = 0x00000001;
inline constexpr uint32_t DfsRoot = 0x00000002;
inline constexpr uint32_t EncryptData = 0x00008000;
}  // namespace share_flags

// Share capabilities (MS-SMB2 2.2.10).
namespace share_caps {
inline constexpr uint32_t Dfs = 0x00000008;
}  // namespace share_caps

struct TreeConnectResponse {
  uint8_t share_type = 0;
  uint32_t share_flags = 0;
  uint32_t capabilities = 0;
  uint32_t maximal_access = 0;
  // The share is part of a DFS namespace: paths in it are DFS paths (MS-SMB2 3.2.5.5).
  bool is_dfs() const {
    return (share_flags & (share_flags::Dfs | share_flags::DfsRoot)) || (capabilities & share_caps::Dfs);
  }
};

// `path` is "\\server\share" in UTF-8.
void encode_tree_connect_request(std::string_view path, std::vector<uint8_t>& out);
TreeConnectResponse decode_tree_connect_response(std::span<const uint8_t> msg);

void encode_tree_disconnect_request(std::vector<uint8_t>& out);
void decode_tree_disconnect_response(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

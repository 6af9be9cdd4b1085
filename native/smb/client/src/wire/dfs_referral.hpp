// DFS referral request and response (MS-DFSC 2.2.2, 2.2.4, 2.2.5), carried in the IOCTL
// FSCTL_DFS_GET_REFERRALS on the IPC share (MS-SMB2 3.2.4.20.3).
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smb::wire {

inline constexpr uint32_t kFsctlDfsGetReferrals = 0x00060194;
// The highest referral version this client reads (MS-DFSC 2.2.5.1 to 2.2.5.4).
inline constexpr uint16_t kDfsMaxReferralLevel = 4;

// ReferralHeaderFlags (MS-DFSC 2.2.4).
namespace dfs_header {
inline constexpr uint32_t ReferralServers = 0x1;
inline constexpr uint32_t StorageServers = 0x2;
inline constexpr uint32_t TargetFailback = 0x4;
}  // namespace dfs_header

// ServerType of an entry: root targets (a namespace) or link targets.
inline constexpr uint16_t kDfsRootTargets = 0x0001;
// ReferralEntryFlags: a domain or DC referral lists names, not targets (MS-DFSC 2.2.5.3).
inline constexpr uint16_t kDfsNameListReferral = 0x0002;

struct DfsReferralEntry {
  uint16_t version = 0;
  uint16_t server_type = 0;
  uint16_t flags = 0;
  uint32_t ttl_seconds = 0;  // version 1 carries none: 0
  std::string dfs_path;      // the root or link the entry answers for ("\server\share\link")
  std::string target;        // where it lives: "\server\share[\path]"
};

struct DfsReferralResponse {
  uint16_t path_consumed = 0;  // bytes of the UTF-16 request path that the referral covers
  uint32_t header_flags = 0;
  std::vector<DfsReferralEntry> entries;  // in the server's order, which is the order to try
};

// REQ_GET_DFS_REFERRAL: `path` is "\server\share[\rest]" in UTF-8.
std::vector<uint8_t> encode_dfs_referral_request(std::string_view path, uint16_t max_level = kDfsMaxReferralLevel);
// The IOCTL's output buffer. Name-list (domain and DC) entries are skipped: they name no target.
DfsReferralResponse decode_dfs_referral_response(std::span<const uint8_t> output);

}  // namespace vantrel::smb::wire

// DFS (MS-DFSC): the parts of following a referral that need no connection: the form of a
// referral target, and the client's referral cache with its time to live (MS-DFSC 3.1.1).
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smb {

// Referrals that keep pointing elsewhere are followed this many times, then the path fails.
inline constexpr std::size_t kMaxDfsHops = 8;

// One referral target, "\server\share[\path]".
struct DfsTarget {
  std::string server;
  std::string share;
  std::string path;  // "\"-separated, no leading "\"; empty for the share's root
};

// Splits a target as a referral names it (one or two leading "\"); nullopt without a share.
std::optional<DfsTarget> parse_dfs_target(std::string_view unc);

// "\server\share" and "a\b" -> "\server\share\a\b"; an empty path adds nothing.
std::string dfs_path(std::string_view server, std::string_view share, std::string_view path);

// Whether `a` and `b` name the same host: host names compare without case and without a
// trailing dot, as DNS does.
bool same_host_name(std::string_view a, std::string_view b);

// Referrals received, by the path prefix each covers, until their time to live runs out.
// Thread-safe.
class DfsReferralCache {
 public:
  using Clock = std::chrono::steady_clock;

  struct Hit {
    std::string covered;               // the cached prefix, as it was asked for
    std::vector<std::string> targets;  // in the order to try
    bool root = false;                 // the targets hold a namespace's root, not a link's folder
  };

  // `hit.covered` is a "\server\share[\link]" prefix that the referral matched; a zero time to
  // live keeps nothing.
  void insert(Hit hit, std::chrono::seconds ttl, Clock::time_point now = Clock::now());
  // The longest live entry whose prefix covers `path` whole components at a time.
  std::optional<Hit> lookup(std::string_view path, Clock::time_point now = Clock::now()) const;
  // Drops the entry for `covered`, so the next use asks the server again.
  void forget(std::string_view covered);
  std::size_t size() const;

 private:
  struct Entry {
    Hit hit;
    Clock::time_point expires;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> entries_;  // by the prefix folded to lower case
};

}  // namespace vantrel::smb

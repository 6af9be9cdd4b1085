/*
 * Splits, joins and compares the names used in DFS referrals, and caches referrals by path prefix.
 * insert, lookup and forget build their keys with the same key_of, so they agree on case and
 * trailing separators. An expired entry may stay in the map, and in size(), until an insert sweeps
 * it out, but lookup passes over it.
 */
#include "dfs.hpp"

#include <algorithm>

namespace vantrel::smb {

namespace {

char fold(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Case-folded key; DFS names compare without case (MS-DFSC 3.1.4.1). Only ASCII is folded.
std::string key_of(std::string_view s) {
  std::string k(s);
  std::transform(k.begin(), k.end(), k.begin(), fold);
  while (k.size() > 1 && k.back() == '\\') k.pop_back();
  return k;
}

}  // namespace

std::optional<DfsTarget> parse_dfs_target(std::string_view unc) {
  std::size_t i = 0;
  while (i < unc.size() && i < 2 && unc[i] == '\\') ++i;
  unc.remove_prefix(i);
  auto cut = unc.find('\\');
  // No separator means no share, and one at position 0 means an empty server name.
  if (cut == std::string_view::npos || cut == 0) return std::nullopt;
  DfsTarget t;
  t.server = std::string(unc.substr(0, cut));
  unc.remove_prefix(cut + 1);
  cut = unc.find('\\');
  // Without a further separator cut is npos, and substr then takes all that is left.
  t.share = std::string(unc.substr(0, cut));
  if (t.share.empty()) return std::nullopt;
  if (cut != std::string_view::npos) {
    auto rest = unc.substr(cut + 1);
    while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
    t.path = std::string(rest);
  }
  return t;
}

std::string dfs_path(std::string_view server, std::string_view share, std::string_view path) {
  std::string out = "\\";
  out += server;
  out += '\\';
  out += share;
  if (!path.empty()) {
    out += '\\';
    out += path;
  }
  return out;
}

bool same_host_name(std::string_view a, std::string_view b) {
  if (!a.empty() && a.back() == '.') a.remove_suffix(1);
  if (!b.empty() && b.back() == '.') b.remove_suffix(1);
  // An empty name matches nothing, not even another empty one.
  return !a.empty() && a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return fold(x) == fold(y); });
}

void DfsReferralCache::insert(Hit hit, std::chrono::seconds ttl, Clock::time_point now) {
  if (ttl.count() <= 0 || hit.targets.empty()) return;
  std::lock_guard lk(mu_);
  std::erase_if(entries_, [&](const auto& kv) { return kv.second.expires <= now; });
  // The key is taken first because the next line moves hit away.
  auto k = key_of(hit.covered);
  entries_[k] = Entry{std::move(hit), now + ttl};
}

std::optional<DfsReferralCache::Hit> DfsReferralCache::lookup(std::string_view path, Clock::time_point now) const {
  const std::string k = key_of(path);
  std::lock_guard lk(mu_);
  // Walk from the whole path back one component at a time: the first live entry is the longest.
  std::string_view probe = k;
  for (;;) {
    auto it = entries_.find(std::string(probe));
    if (it != entries_.end() && now < it->second.expires) return it->second.hit;
    auto cut = probe.rfind('\\');
    // For \srv\data\a the probes are \srv\data\a, \srv\data and \srv; the next cut is at 0 and
    // ends the walk. Cutting only at separators keeps \srv\dat from covering \srv\data.
    if (cut == std::string_view::npos || cut == 0) return std::nullopt;
    probe = probe.substr(0, cut);
  }
}

void DfsReferralCache::forget(std::string_view covered) {
  std::lock_guard lk(mu_);
  entries_.erase(key_of(covered));
}

std::size_t DfsReferralCache::size() const {
  std::lock_guard lk(mu_);
  return entries_.size();
}

}  // namespace vantrel::smb

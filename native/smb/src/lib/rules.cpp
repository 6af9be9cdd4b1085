/*
 * Checks argument values against the addon's limits and converts server values, without keeping
 * any state.
 */
#include "rules.hpp"

#include <cmath>

namespace vantrel::smb_addon {

bool check_address(std::string_view address) {
  return !address.empty() && address.size() <= max_address_bytes;
}

// Compares whole components, so "a/../b" is rejected while "a..b" passes. The empty path passes
// too, as one empty component.
bool check_path(std::string_view path) {
  if (path.size() > max_path_bytes) return false;
  if (path.find('\0') != std::string_view::npos) return false;
  std::size_t start = 0;
  while (true) {
    std::size_t end = path.find('/', start);
    std::string_view component =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (component == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool check_range(double offset, uint32_t length) {
  // NaN fails every comparison, so it is rejected with the infinities; -0 compares equal to 0.
  if (!(std::isfinite(offset) && offset >= 0 && offset <= max_read_offset)) return false;
  return length <= max_read_length;
}

std::chrono::milliseconds effective_timeout(std::optional<uint32_t> timeout_ms) {
  if (!timeout_ms) return std::chrono::milliseconds(default_timeout_ms);
  uint32_t v = *timeout_ms;
  // A given 0 is not the same as an absent value: it is raised to 1000 ms instead of taking the
  // default.
  if (v < min_timeout_ms) v = min_timeout_ms;
  if (v > max_timeout_ms) v = max_timeout_ms;
  return std::chrono::milliseconds(v);
}

double filetime_to_ms(uint64_t filetime) {
  // Must come before the subtraction, which would wrap around for earlier unsigned values.
  if (filetime < unix_epoch_filetime) return 0;
  return static_cast<double>((filetime - unix_epoch_filetime) / 10000);
}

bool share_is_disk(uint32_t type) {
  // The bits in between are ignored: 0x40000000 still counts as a disk, 0x80000000 and 1 do not.
  return (type & 0xFFu) == 0 && (type & 0x80000000u) == 0;
}

std::string_view stat_name(std::string_view path) {
  std::size_t slash = path.rfind('/');
  // A path ending in "/" gives an empty name.
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace vantrel::smb_addon

// The addon's own limits on argument values and its conversions of server values. Pure
// functions, so they can be checked without a server.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::smb_addon {

inline constexpr std::size_t max_address_bytes = 1024;
inline constexpr std::size_t max_path_bytes = 4096;
inline constexpr double max_read_offset = 9e15;  // just below 2^53: every integer up to it is exact
inline constexpr uint32_t max_read_length = 16u * 1024 * 1024;

inline constexpr uint32_t default_timeout_ms = 10000;
inline constexpr uint32_t min_timeout_ms = 1000;
inline constexpr uint32_t max_timeout_ms = 120000;

// 1970-01-01 00:00 UTC as a count of 100 ns intervals since 1601-01-01.
inline constexpr uint64_t unix_epoch_filetime = 116444736000000000ull;

bool check_address(std::string_view address);

// Rejects what could step outside the share: overlong paths, NUL bytes and ".." components.
// Everything else reaches the client unchanged.
bool check_path(std::string_view path);

bool check_range(double offset, uint32_t length);

// Absent: the default; otherwise clamped to the supported span.
std::chrono::milliseconds effective_timeout(std::optional<uint32_t> timeout_ms);

// Whole milliseconds since 1970; 0 for anything earlier (including an unset time).
double filetime_to_ms(uint64_t filetime);

// An ordinary disk share: disk tree type in the low byte and not an administrative special share.
bool share_is_disk(uint32_t type);

// The name a stat result carries: the part after the last "/".
std::string_view stat_name(std::string_view path);

}  // namespace vantrel::smb_addon

// The addon's one failure shape: a kind the host switches on and a detail for people. The host
// sees it as an Error whose message is "kind|detail" and whose code is "GenericFailure".
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "vantrel/smb/errors.hpp"

namespace vantrel::smb_addon {

namespace kind {
inline constexpr std::string_view invalid = "invalid";
inline constexpr std::string_view closed = "closed";
inline constexpr std::string_view auth = "auth";
inline constexpr std::string_view guest_refused = "guest-refused";
inline constexpr std::string_view encryption = "encryption";
inline constexpr std::string_view signing = "signing";
inline constexpr std::string_view access = "access";
inline constexpr std::string_view not_found = "not-found";
inline constexpr std::string_view not_a_directory = "not-a-directory";
inline constexpr std::string_view unreachable = "unreachable";
inline constexpr std::string_view other = "other";
}  // namespace kind

// The addon's own details.
namespace detail_text {
inline constexpr std::string_view bad_address = "bad address";
inline constexpr std::string_view unsafe_path = "unsafe path";
inline constexpr std::string_view bad_range = "bad range";
inline constexpr std::string_view session_closed = "session closed";
inline constexpr std::string_view reader_closed = "reader closed";
inline constexpr std::string_view client_stopped = "the SMB client stopped unexpectedly";
}  // namespace detail_text

inline constexpr std::string_view generic_failure_code = "GenericFailure";

// Thrown inside the addon's coroutines and carried to the host thread unchanged.
class SmbError : public std::exception {
 public:
  SmbError(std::string_view kind, std::string detail)
      : kind_(kind), detail_(std::move(detail)), message_(kind_ + "|" + detail_) {}
  const std::string& kind() const noexcept { return kind_; }
  const std::string& detail() const noexcept { return detail_; }
  // "kind|detail", nothing added or escaped.
  const std::string& message() const noexcept { return message_; }
  const char* what() const noexcept override { return message_.c_str(); }

 private:
  std::string kind_;
  std::string detail_;
  std::string message_;
};

SmbError smb_error(std::string_view kind, std::string_view detail);

// Kind of a protocol failure by its NT status; "other" for every status not in the table.
std::string_view kind_for_nt_status(uint32_t status);

// Kind of a client failure class (Protocol: by its NT status).
std::string_view kind_for_client_error(const smb::Error& e);

// Every failure that comes out of the SMB client passes through here; the detail is the
// client's own display text, unchanged.
SmbError map_client_error(const smb::Error& e);

}  // namespace vantrel::smb_addon

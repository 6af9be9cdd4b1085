// Published NTSTATUS names (MS-ERREF 2.3.1), sorted by value for a binary search.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>

#include "vantrel/smb/errors.hpp"

namespace vantrel::smb {

namespace {

// Turns a 32-bit status code into text. The lookup searches a constant table and falls back to the
// code in hex, so a value without an entry still gives a usable string. The table is fixed at
// compile time, so calls share no mutable state and need no set-up.
struct StatusName {
  uint32_t value;
  std::string_view name;
};

// Values compare as unsigned, so the 0x8 and 0xC codes follow the small ones. Insert a new entry
// at its place in that order: one out of order can make the search miss it or its neighbours.
constexpr StatusName kNames[] = {
    {0x00000000, "STATUS_SUCCESS"},
    {0x00000103, "STATUS_PENDING"},
    {0x0000010B, "STATUS_NOTIFY_CLEANUP"},
    {0x0000010C, "STATUS_NOTIFY_ENUM_DIR"},
    {0x80000005, "STATUS_BUFFER_OVERFLOW"},
    {0x80000006, "STATUS_NO_MORE_FILES"},
    {0xC0000001, "STATUS_UNSUCCESSFUL"},
    {0xC0000002, "STATUS_NOT_IMPLEMENTED"},
    {0xC0000003, "STATUS_INVALID_INFO_CLASS"},
    {0xC0000004, "STATUS_INFO_LENGTH_MISMATCH"},
    {0xC0000008, "STATUS_INVALID_HANDLE"},
    {0xC000000D, "STATUS_INVALID_PARAMETER"},
    {0xC000000F, "STATUS_NO_SUCH_FILE"},
    {0xC0000010, "STATUS_INVALID_DEVICE_REQUEST"},
    {0xC0000011, "STATUS_END_OF_FILE"},
    {0xC0000016, "STATUS_MORE_PROCESSING_REQUIRED"},
    {0xC0000022, "STATUS_ACCESS_DENIED"},
    {0xC0000023, "STATUS_BUFFER_TOO_SMALL"},
    {0xC0000033, "STATUS_OBJECT_NAME_INVALID"},
    {0xC0000034, "STATUS_OBJECT_NAME_NOT_FOUND"},
    {0xC0000035, "STATUS_OBJECT_NAME_COLLISION"},
    {0xC000003A, "STATUS_OBJECT_PATH_NOT_FOUND"},
    {0xC0000043, "STATUS_SHARING_VIOLATION"},
    {0xC000006D, "STATUS_LOGON_FAILURE"},
    {0xC000006E, "STATUS_ACCOUNT_RESTRICTION"},
    {0xC000006F, "STATUS_INVALID_LOGON_HOURS"},
    {0xC0000070, "STATUS_INVALID_WORKSTATION"},
    {0xC0000071, "STATUS_PASSWORD_EXPIRED"},
    {0xC0000072, "STATUS_ACCOUNT_DISABLED"},
    {0xC00000BB, "STATUS_NOT_SUPPORTED"},
    {0xC00000C9, "STATUS_NETWORK_NAME_DELETED"},
    {0xC00000CC, "STATUS_BAD_NETWORK_NAME"},
    {0xC0000103, "STATUS_NOT_A_DIRECTORY"},
    {0xC0000120, "STATUS_CANCELLED"},
    {0xC0000193, "STATUS_ACCOUNT_EXPIRED"},
    {0xC0000203, "STATUS_USER_SESSION_DELETED"},
    {0xC0000224, "STATUS_PASSWORD_MUST_CHANGE"},
    {0xC0000234, "STATUS_ACCOUNT_LOCKED_OUT"},
    {0xC000035C, "STATUS_NETWORK_SESSION_EXPIRED"},
};

}  // namespace

std::string nt_status_name(uint32_t status) {
  // Finds the first entry not below `status`, which need not be a match: 0xC0000005 lands on
  // 0xC0000008, and anything above 0xC000035C gives the end. Hence both checks below, the end one
  // first.
  auto it = std::lower_bound(std::begin(kNames), std::end(kNames), status,
                             [](const StatusName& n, uint32_t v) { return n.value < v; });
  if (it != std::end(kNames) && it->value == status) return std::string(it->name);
  // The fallback text takes 20 characters plus the terminator, 21 of the 24 bytes.
  char buf[24];
  std::snprintf(buf, sizeof buf, "NtStatus(0x%08X)", status);
  return buf;
}

}  // namespace vantrel::smb

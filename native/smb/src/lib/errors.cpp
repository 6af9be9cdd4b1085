/*
 * Sorts SMB client failures into the kinds the host switches on. A client error is classed by its
 * error class, and a protocol error by its NT status where it has one; whatever neither table
 * places becomes "other". The kind is then joined with the client's text in an SmbError.
 */
#include "errors.hpp"

namespace vantrel::smb_addon {

SmbError smb_error(std::string_view kind, std::string_view detail) {
  return SmbError(kind, std::string(detail));
}

// The returned view points at a constant with static storage, so callers may keep it.
std::string_view kind_for_nt_status(uint32_t status) {
  switch (status) {
    case 0xC000000F:  // STATUS_NO_SUCH_FILE
    case 0xC0000034:  // STATUS_OBJECT_NAME_NOT_FOUND
    case 0xC000003A:  // STATUS_OBJECT_PATH_NOT_FOUND
    case 0xC00000CC:  // STATUS_BAD_NETWORK_NAME
      return kind::not_found;
    case 0xC0000022:  // STATUS_ACCESS_DENIED
      return kind::access;
    case 0xC000006D:  // STATUS_LOGON_FAILURE
    case 0xC000006E:  // STATUS_ACCOUNT_RESTRICTION
    case 0xC000006F:  // STATUS_INVALID_LOGON_HOURS
    case 0xC0000070:  // STATUS_INVALID_WORKSTATION
    case 0xC0000071:  // STATUS_PASSWORD_EXPIRED
    case 0xC0000072:  // STATUS_ACCOUNT_DISABLED
    case 0xC0000193:  // STATUS_ACCOUNT_EXPIRED
    case 0xC0000224:  // STATUS_PASSWORD_MUST_CHANGE
    case 0xC0000234:  // STATUS_ACCOUNT_LOCKED_OUT
      return kind::auth;
    // These mean the share connection or session has gone, so they rank with network failures and
    // not with auth.
    case 0xC00000C9:  // STATUS_NETWORK_NAME_DELETED
    case 0xC0000203:  // STATUS_USER_SESSION_DELETED
    case 0xC000035C:  // STATUS_NETWORK_SESSION_EXPIRED
      return kind::unreachable;
    case 0xC0000103:  // STATUS_NOT_A_DIRECTORY
      return kind::not_a_directory;
    default:
      return kind::other;
  }
}

std::string_view kind_for_client_error(const smb::Error& e) {
  using C = smb::ErrorClass;
  switch (e.error_class()) {
    // For example, status 0xC0000022 gives "access", while one missing from the table gives
    // "other".
    case C::Protocol:
      // A protocol failure without a status cannot be sorted further.
      return e.nt_status() ? kind_for_nt_status(*e.nt_status()) : kind::other;
    case C::Auth:
      return kind::auth;
    case C::Signing:
    case C::NegotiationUnconfirmed:
      return kind::signing;
    case C::GuestRefused:
      return kind::guest_refused;
    case C::EncryptionServer:
    case C::EncryptionClient:
      return kind::encryption;
    case C::Io:
    case C::Timeout:
    case C::ConnectFailed:
    case C::Disconnected:
    case C::ReconnectFailed:
    case C::DurableReclaim:
    case C::StaleHandle:
    case C::DfsNamespaceUnreachable:
    case C::SessionExpired:
    case C::NoCredits:
    case C::SendTimeout:
    case C::SendLost:
    case C::ServerSilent:
      return kind::unreachable;
    // Unlike the other Dfs classes, which give "unreachable" or "other", this one reports the
    // target as not found.
    case C::DfsHopLimit:
      return kind::not_found;
    case C::StreamKept:
    case C::NoStreams:
    case C::InvalidData:
    case C::FileChanged:
    case C::UploadResume:
    case C::DfsReferralRequired:
    case C::DfsLinkUnreachable:
    case C::DfsOtherServer:
    case C::ClusterMoved:
    case C::Cancelled:
    case C::SingleReadTooSmall:
      return kind::other;
  }
  // The switch has no default, so compilers can warn when a new class is left unsorted; a value
  // outside the enumerators ends here.
  return kind::other;
}

SmbError map_client_error(const smb::Error& e) {
  // The text is copied into the SmbError, which can therefore outlive the client's error on its
  // way to the host thread.
  return SmbError(kind_for_client_error(e), std::string(e.text()));
}

}  // namespace vantrel::smb_addon

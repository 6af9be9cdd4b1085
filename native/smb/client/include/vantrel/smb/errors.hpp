// The client's one error type: a failure class and its display text.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vantrel::smb {

enum class ErrorClass {
  StreamKept,               // "the server kept stream {stream} of {path} after reporting it deleted"
  NoStreams,                // "this share has no named streams (path {path})"
  InvalidData,              // "Invalid data: {what}"
  Protocol,                 // "Protocol error: {status} during {command}"
  Auth,                     // "Authentication failed: {what}"
  Signing,                  // "the server's {command} response (message {id}) {verdict}, so it was refused"
  GuestRefused,             // "the server offered {offer} instead of signing in as {username}. ..."
  EncryptionServer,         // "the server requires encryption{for share} but agreed on no cipher, ..."
  EncryptionClient,         // "this client requires encryption, but ..."
  NegotiationUnconfirmed,   // "the server didn't confirm the connection's negotiation: {what}"
  Io,                       // "I/O error: {system error}"
  Timeout,                  // "Operation timed out"
  ConnectFailed,            // "could not connect to {address}: {count} address(es) tried"
  Disconnected,             // "Disconnected from server"
  ReconnectFailed,          // "could not reconnect after {count} attempt(s) over {duration}: {error}"
  DurableReclaim,           // "could not reclaim the durable handle for {path}: {error}"
  FileChanged,              // "{path} changed since it was opened: {change}"
  UploadResume,             // "can't resume the upload to {path} at offset {offset}: {change}"
  StaleHandle,              // "this handle belongs to a session that has ended or to another connection ..."
  DfsReferralRequired,      // "DFS referral required for path: {path}"
  DfsNamespaceUnreachable,  // "DFS namespace {path} resolved to {count} target(s), none reachable"
  DfsLinkUnreachable,       // "the DFS link behind {path} has {count} target(s), none reachable"
  DfsOtherServer,           // "the DFS referral for {path} points at {server}, not {server}, ..."
  DfsHopLimit,              // "DFS path {path} was still being referred elsewhere after {count} hops"
  ClusterMoved,             // "the server moved {share} to another cluster node, which this client does not follow"
  Cancelled,                // "Operation cancelled"
  SessionExpired,           // "Session expired and reauthentication failed"
  SingleReadTooSmall,       // "file is {size} bytes, larger than the {size}-byte single read ..."
  NoCredits,                // "server stopped granting SMB credits: needed {count}, ..."
  SendTimeout,              // "could not put a {size}-byte {command} request on the wire within {duration}"
  SendLost,                 // "lost the connection while sending a {command} request: {error}"
  ServerSilent,             // "server stopped answering: nothing on the wire for {duration}"
};

class Error : public std::runtime_error {
 public:
  Error(ErrorClass cls, std::string text, std::optional<uint32_t> status = std::nullopt)
      : std::runtime_error(std::move(text)), cls_(cls), status_(status) {}
  ErrorClass error_class() const noexcept { return cls_; }
  // The NT status of a Protocol failure.
  std::optional<uint32_t> nt_status() const noexcept { return status_; }
  // The display text (same as what()).
  std::string_view text() const noexcept { return what(); }

 private:
  ErrorClass cls_;
  std::optional<uint32_t> status_;
};

// Published name of an NT status ("STATUS_ACCESS_DENIED"), or "NtStatus(0x...)" when unknown.
std::string nt_status_name(uint32_t status);

}  // namespace vantrel::smb

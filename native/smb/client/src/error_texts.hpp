// Factories for the client's failures: each returns the Error of one failure class with its exact
// display text, so that every layer words the same failure the same way.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <system_error>

#include "vantrel/smb/errors.hpp"

namespace vantrel::smb {

// SMB2 command codes (MS-SMB2 2.2.1.2).
namespace command {
inline constexpr uint16_t Negotiate = 0x0000;
inline constexpr uint16_t SessionSetup = 0x0001;
inline constexpr uint16_t Logoff = 0x0002;
inline constexpr uint16_t TreeConnect = 0x0003;
inline constexpr uint16_t TreeDisconnect = 0x0004;
inline constexpr uint16_t Create = 0x0005;
inline constexpr uint16_t Close = 0x0006;
inline constexpr uint16_t Flush = 0x0007;
inline constexpr uint16_t Read = 0x0008;
inline constexpr uint16_t Write = 0x0009;
inline constexpr uint16_t Lock = 0x000A;
inline constexpr uint16_t Ioctl = 0x000B;
inline constexpr uint16_t Cancel = 0x000C;
inline constexpr uint16_t Echo = 0x000D;
inline constexpr uint16_t QueryDirectory = 0x000E;
inline constexpr uint16_t ChangeNotify = 0x000F;
inline constexpr uint16_t QueryInfo = 0x0010;
inline constexpr uint16_t SetInfo = 0x0011;
inline constexpr uint16_t OplockBreak = 0x0012;
}  // namespace command

namespace errors {

// The command's published one-word name ("QueryDirectory"); "UnknownCommand" for a code outside that list.
std::string_view command_name(uint16_t command);

// An elapsed time as people read it: "250ms", "10s", "1.5s".
std::string format_duration(std::chrono::milliseconds d);

// "Protocol error: {status} during {command}"; carries the status.
Error protocol(uint32_t status, std::string_view command);
// Convenience for callers that hold the command code.
Error protocol(uint32_t status, uint16_t command);
// "Invalid data: {what}"
Error invalid_data(std::string_view what);
// "Authentication failed: {what}"
Error auth(std::string_view what);
// "the server's {command} response (message {id}) {verdict}, so it was refused"
Error signing(std::string_view command, uint64_t message_id, bool unsigned_response);
// Whether `e` refused an answer whose signature was there but did not match (not an unsigned one).
bool is_signature_mismatch(const Error& e);
// The guest/anonymous session offered in place of `username`.
Error guest_refused(bool anonymous, std::string_view username);
// The server requires encryption (for the connection when `share` is empty) but no cipher was agreed.
Error encryption_server(std::string_view share);
Error encryption_client();
// "the server didn't confirm the connection's negotiation: {what}"
Error negotiation_unconfirmed(std::string_view what);
// "Invalid data: the server's listing of {path} does not end: {why}", for a server that keeps
// answering a listing without saying it is done; one of the reasons below.
Error listing_unended(std::string_view path, std::string_view why);
inline constexpr std::string_view kListingRepeats = "a round of it gave only entries it had already given";
std::string listing_past_limit(std::size_t limit);  // "it went past {limit} entries"
// "I/O error: {system error}"
Error io(const std::error_code& ec);
Error timeout();
// "could not connect to {address}: {count} address(es) tried"
Error connect_failed(std::string_view address, std::size_t count);
Error disconnected();
// `seen`, the failure of a negotiation with a server that speaks only SMB1, with that said after
// its text: its class (and so the kind callers give it) stays.
Error speaks_only_smb1(const Error& seen);
Error cancelled();
Error no_credits(uint32_t needed, uint32_t available, std::chrono::milliseconds waited);
Error send_timeout(std::size_t size, std::string_view command, std::chrono::milliseconds limit);
Error send_lost(std::string_view command, std::string_view error);
Error server_silent(std::chrono::milliseconds silent_for);
// "could not reconnect after {count} attempt(s) over {duration}: {error}"
Error reconnect_failed(std::size_t attempts, std::chrono::milliseconds over, std::string_view error);
// "could not reclaim the durable handle for {path}: {error}"
Error durable_reclaim(std::string_view path, std::string_view error);
// "{path} changed since it was opened: {change}", with one of the changes below.
Error file_changed(std::string_view path, std::string_view change);
inline constexpr std::string_view kChangeOtherFile = "a different file is at that path now";
inline constexpr std::string_view kChangeUnprovable =
    "the server won't say which file it is, so it can't be proven the same";
std::string change_length(uint64_t from, uint64_t to);  // "its length changed from {size} to {size} bytes"
inline constexpr std::string_view kChangeWritten = "it was written to or changed since it was opened";
// "this handle belongs to a session that has ended or to another connection (opened on
// connection generation {generation}, now on {generation}); ..."
Error stale_handle(uint64_t opened_on, uint64_t now_on);
Error session_expired();
// "DFS referral required for path: {path}"
Error dfs_referral_required(std::string_view path);
// "DFS namespace {path} resolved to {count} target(s), none reachable"
Error dfs_namespace_unreachable(std::string_view path, std::size_t count);
// "the DFS link behind {path} has {count} target(s), none reachable"
Error dfs_link_unreachable(std::string_view path, std::size_t count);
// "the DFS referral for {path} points at {target}, not {ours}, and signing in there isn't allowed"
Error dfs_other_server(std::string_view path, std::string_view target, std::string_view ours);
// "DFS path {path} was still being referred elsewhere after {count} hops"
Error dfs_hop_limit(std::string_view path, std::size_t hops);

}  // namespace errors
}  // namespace vantrel::smb

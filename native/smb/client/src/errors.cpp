// Display texts of the client's failure classes. The wording is fixed: callers above this
// library tell failures apart by class and show the text unchanged.
#include <cinttypes>
#include <cstdio>

#include "error_texts.hpp"

namespace vantrel::smb::errors {

// The code is used directly as an index into the table, so the order of the names must match the
// values in namespace command: 0x0005 has to find Create in sixth place. The returned view points
// at string literals and stays valid for the whole run.
std::string_view command_name(uint16_t command) {
  // Names as in the published command list (MS-SMB2 2.2.1.2), written as one word.
  static constexpr std::string_view names[] = {
      "Negotiate", "SessionSetup", "Logoff", "TreeConnect", "TreeDisconnect", "Create", "Close",
      "Flush", "Read", "Write", "Lock", "Ioctl", "Cancel", "Echo", "QueryDirectory",
      "ChangeNotify", "QueryInfo", "SetInfo", "OplockBreak"};
  // The table holds 19 names, so 0x0012 is the last code it answers and 0x0013 falls through to
  // the fixed word.
  if (command < std::size(names)) return names[command];
  // The client sends only the commands above; a server echoing another code gets a fixed word.
  return "UnknownCommand";
}

// Under a second the count is given in whole milliseconds, from there on in seconds with up to
// three decimals and no rounding: 999 gives "999ms", 1050 gives "1.05s", 90000 gives "90s".
// Nothing larger than seconds is used.
std::string format_duration(std::chrono::milliseconds d) {
  const long long ms = d.count();
  if (ms < 1000) return std::to_string(ms) + "ms";
  std::string s = std::to_string(ms / 1000);
  if (long long frac = ms % 1000; frac != 0) {
    char buf[8];
    // Padding to three digits keeps the place value: 1050 leaves 50, printed as ".050". Without
    // the zeros it would read as half a second.
    std::snprintf(buf, sizeof buf, ".%03lld", frac);
    // Trimming zeros from the end must stop before the point, and it does because frac isn't zero
    // here, so one digit is left: ".500" becomes ".5".
    std::string f = buf;
    while (f.back() == '0') f.pop_back();
    s += f;
  }
  return s + "s";
}

// The status goes into the Error as well as into the text, so callers branch on nt_status() and
// not on wording. The DFS code does so to recognise PathNotCovered.
Error protocol(uint32_t status, std::string_view command) {
  std::string text = "Protocol error: ";
  text += nt_status_name(status);
  text += " during ";
  text += command;
  return Error(ErrorClass::Protocol, std::move(text), status);
}

Error protocol(uint32_t status, uint16_t command) { return protocol(status, command_name(command)); }

Error invalid_data(std::string_view what) {
  return Error(ErrorClass::InvalidData, "Invalid data: " + std::string(what));
}

// `why` is a clause that continues the sentence, not a message of its own. Going through
// invalid_data gives the error its class and prefix.
Error listing_unended(std::string_view path, std::string_view why) {
  return invalid_data("the server's listing of " + std::string(path) + " does not end: " + std::string(why));
}

std::string listing_past_limit(std::size_t limit) { return "it went past " + std::to_string(limit) + " entries"; }

Error auth(std::string_view what) {
  return Error(ErrorClass::Auth, "Authentication failed: " + std::string(what));
}

namespace {
// Both signing and is_signature_mismatch use this constant, so rewording it here keeps them in
// step.
constexpr std::string_view kSignatureMismatch = "has a signature that doesn't match, so it was refused";
}

// An unsigned answer and a wrong signature share one error class; only the end of the text tells
// them apart. Nothing may be added after that ending, or is_signature_mismatch stops recognising
// it.
Error signing(std::string_view command, uint64_t message_id, bool unsigned_response) {
  std::string text = "the server's ";
  text += command;
  text += " response (message ";
  text += std::to_string(message_id);
  text += ") ";
  text += unsigned_response ? "isn't signed, so it was refused" : kSignatureMismatch;
  return Error(ErrorClass::Signing, std::move(text));
}

bool is_signature_mismatch(const Error& e) {
  return e.error_class() == ErrorClass::Signing && e.text().ends_with(kSignatureMismatch);
}

Error guest_refused(bool anonymous, std::string_view username) {
  std::string text = "the server offered ";
  text += anonymous ? "an anonymous session" : "a guest session";
  text += " instead of signing in as ";
  text += username;
  text +=
      ". Check the username and password: a Samba server set to `map to guest = bad user` "
      "answers a wrong password this way. To sign in as guest, leave the username empty or use "
      "`Guest`";
  return Error(ErrorClass::GuestRefused, std::move(text));
}

// An empty share leaves out the "for share" part, so the sentence then speaks of the connection as
// a whole.
Error encryption_server(std::string_view share) {
  std::string text = "the server requires encryption";
  if (!share.empty()) {
    text += " for share ";
    text += share;
  }
  text += " but agreed on no cipher, so nothing can be encrypted. Check the server's encryption settings";
  return Error(ErrorClass::EncryptionServer, std::move(text));
}

Error encryption_client() {
  return Error(ErrorClass::EncryptionClient,
               "this client requires encryption, but the server agreed on no cipher or offered a "
               "guest session, so the connection would be in the clear. Check the server's "
               "encryption settings");
}

Error negotiation_unconfirmed(std::string_view what) {
  return Error(ErrorClass::NegotiationUnconfirmed,
               "the server didn't confirm the connection's negotiation: " + std::string(what));
}

// The words after the prefix come from the error code's category and can differ between platforms,
// so callers should go by the class.
Error io(const std::error_code& ec) { return Error(ErrorClass::Io, "I/O error: " + ec.message()); }

Error timeout() { return Error(ErrorClass::Timeout, "Operation timed out"); }

Error connect_failed(std::string_view address, std::size_t count) {
  return Error(ErrorClass::ConnectFailed, "could not connect to " + std::string(address) + ": " +
                                              std::to_string(count) + " address(es) tried");
}

Error disconnected() { return Error(ErrorClass::Disconnected, "Disconnected from server"); }

// Builds a new Error because `seen` is const, and copies the status along with the class, so code
// that checks nt_status() still finds it.
Error speaks_only_smb1(const Error& seen) {
  std::string text(seen.text());
  text += ": the server speaks only SMB1, which is not supported: enable SMB2 or SMB3 on the server";
  return Error(seen.error_class(), std::move(text), seen.nt_status());
}

Error cancelled() { return Error(ErrorClass::Cancelled, "Operation cancelled"); }

// The wait is worded by format_duration, so 2500 ms ends the text with "after waiting 2.5s".
Error no_credits(uint32_t needed, uint32_t available, std::chrono::milliseconds waited) {
  return Error(ErrorClass::NoCredits, "server stopped granting SMB credits: needed " +
                                          std::to_string(needed) + ", " + std::to_string(available) +
                                          " available after waiting " + format_duration(waited));
}

Error send_timeout(std::size_t size, std::string_view command, std::chrono::milliseconds limit) {
  return Error(ErrorClass::SendTimeout, "could not put a " + std::to_string(size) + "-byte " +
                                            std::string(command) + " request on the wire within " +
                                            format_duration(limit));
}

Error send_lost(std::string_view command, std::string_view error) {
  return Error(ErrorClass::SendLost, "lost the connection while sending a " + std::string(command) +
                                         " request: " + std::string(error));
}

Error server_silent(std::chrono::milliseconds silent_for) {
  return Error(ErrorClass::ServerSilent,
               "server stopped answering: nothing on the wire for " + format_duration(silent_for));
}

// The underlying failure survives only as text: its own class and status are not carried, and
// callers see ReconnectFailed.
Error reconnect_failed(std::size_t attempts, std::chrono::milliseconds over, std::string_view error) {
  return Error(ErrorClass::ReconnectFailed, "could not reconnect after " + std::to_string(attempts) +
                                                " attempt(s) over " + format_duration(over) + ": " +
                                                std::string(error));
}

Error durable_reclaim(std::string_view path, std::string_view error) {
  return Error(ErrorClass::DurableReclaim,
               "could not reclaim the durable handle for " + std::string(path) + ": " + std::string(error));
}

Error file_changed(std::string_view path, std::string_view change) {
  return Error(ErrorClass::FileChanged, std::string(path) + " changed since it was opened: " + std::string(change));
}

// Gives only the clause that file_changed puts after its colon. The old length comes first.
std::string change_length(uint64_t from, uint64_t to) {
  return "its length changed from " + std::to_string(from) + " to " + std::to_string(to) + " bytes";
}

// Both generations have the same type, so swapped arguments would compile and tell the story
// backwards.
Error stale_handle(uint64_t opened_on, uint64_t now_on) {
  return Error(ErrorClass::StaleHandle,
               "this handle belongs to a session that has ended or to another connection (opened on "
               "connection generation " +
                   std::to_string(opened_on) + ", now on " + std::to_string(now_on) +
                   "); open the file or connect the share again");
}

Error session_expired() { return Error(ErrorClass::SessionExpired, "Session expired and reauthentication failed"); }

Error dfs_referral_required(std::string_view path) {
  return Error(ErrorClass::DfsReferralRequired, "DFS referral required for path: " + std::string(path));
}

// In the DFS code the count is every target the referral listed, including those skipped because
// they didn't parse or name another server.
Error dfs_namespace_unreachable(std::string_view path, std::size_t count) {
  return Error(ErrorClass::DfsNamespaceUnreachable, "DFS namespace " + std::string(path) + " resolved to " +
                                                        std::to_string(count) + " target(s), none reachable");
}

Error dfs_link_unreachable(std::string_view path, std::size_t count) {
  return Error(ErrorClass::DfsLinkUnreachable, "the DFS link behind " + std::string(path) + " has " +
                                                   std::to_string(count) + " target(s), none reachable");
}

// enter_target raises this only when no target on the connected server was tried; `target` is then
// the first other host the referral named.
Error dfs_other_server(std::string_view path, std::string_view target, std::string_view ours) {
  return Error(ErrorClass::DfsOtherServer, "the DFS referral for " + std::string(path) + " points at " +
                                               std::string(target) + ", not " + std::string(ours) +
                                               ", and signing in there isn't allowed");
}

// With the limit of 8, open_item follows eight referrals and fails on the ninth, so the text says
// "after 8 hops".
Error dfs_hop_limit(std::string_view path, std::size_t hops) {
  return Error(ErrorClass::DfsHopLimit, "DFS path " + std::string(path) + " was still being referred elsewhere after " +
                                            std::to_string(hops) + " hops");
}

}  // namespace vantrel::smb::errors

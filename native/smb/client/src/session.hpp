// Negotiation and sign-in on one connection (MS-SMB2 3.2.4.2, 3.2.5.2, 3.2.5.3), log-off, and the
// validate-negotiate check of 3.0/3.0.2 (MS-SMB2 3.2.5.14.12).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "connection.hpp"
#include "crypto/hash.hpp"
#include "crypto/sealing.hpp"
#include "vantrel/smb/client.hpp"
#include "wire/negotiate.hpp"

namespace vantrel::smb {

// Client-side choices the public settings leave at their defaults.
struct ClientOptions {
  std::vector<uint16_t> dialects{wire::dialect::Smb202, wire::dialect::Smb210, wire::dialect::Smb300,
                                 wire::dialect::Smb302, wire::dialect::Smb311};
  // Every session that has a key signs, whatever the server requires, as the platforms' own
  // clients do: otherwise anyone on the path could rewrite listings and the bytes of files. A
  // guest or anonymous session has no key and stays unsigned.
  bool require_signing = true;
  // Ciphers offered on 3.1.1, in our order of preference (GCM first: it is the faster on CPUs
  // with AES and carry-less multiply instructions). Empty: no encryption offered at all.
  std::vector<crypto::Cipher> ciphers{crypto::Cipher::Aes128Gcm, crypto::Cipher::Aes256Gcm,
                                      crypto::Cipher::Aes128Ccm, crypto::Cipher::Aes256Ccm};
  uint32_t max_read_chunk = 1024 * 1024;  // 256 KiB to 1 MiB measured fastest against Samba
  uint32_t read_window = 16;              // READ requests in flight per read call
  uint32_t list_buffer = 1024 * 1024;     // QUERY_DIRECTORY output buffer
  // A file read so fast that the server's core for the connection may be what holds it back
  // (past what a 2.5 Gbit/s link carries) spreads its reads over this many more connections, each
  // a session of its own (see file_lanes.hpp). 0: never.
  uint32_t extra_lanes = 1;
  // A dropped connection is replaced and the operations caught by it go on there. Off for a
  // lane: its file's own connection takes over its reads instead.
  bool reconnect = true;
  std::size_t lane_judge_bytes = 32u << 20;  // the rate is judged over each stretch of this many
  double lane_rate = 320e6;                   // bytes a second that open a lane
  // Entries one listing may hold: past it a server that never ends a listing is refused, as
  // memory would otherwise grow for as long as it answers.
  std::size_t list_limit = 1'000'000;
};

struct SessionInfo {
  uint16_t dialect = 0;
  wire::NegotiateRequest offered;
  wire::NegotiateResponse server;
  crypto::Sha512Preauth preauth;  // of the connection, after NEGOTIATE (3.1.1)
  bool multi_credit = false;
  crypto::SigningAlgorithm signing_algorithm = crypto::SigningAlgorithm::HmacSha256;
  uint64_t session_id = 0;
  uint16_t session_flags = 0;
  bool guest = false;
  bool anonymous = false;
  bool signing = false;  // requests are signed
  std::optional<crypto::Cipher> cipher;  // agreed in NEGOTIATE (3.0 and up)
  bool sealed = false;  // the session seals every request (the server requires or desires it)
};

// `client_guid` stays the same across the client's connections (MS-SMB2 3.2.4.2.2.2), so that
// the server hands back durable opens with leases after a reconnect.
asio::awaitable<SessionInfo> negotiate(Connection& conn, const ClientOptions& options,
                                       const std::array<uint8_t, 16>& client_guid);
asio::awaitable<void> sign_in(Connection& conn, SessionInfo& info, const ClientConfig& config);
// Signs the session in again on its own connection after the server reported it expired
// (MS-SMB2 3.2.4.2.3.1); its keys stay as they are.
asio::awaitable<void> reauthenticate(Connection& conn, const SessionInfo& info, const ClientConfig& config);
asio::awaitable<void> logoff(Connection& conn);
// On 3.0 and 3.0.2 after the first tree connect of a signed-in (not guest) session.
asio::awaitable<void> validate_negotiate(Connection& conn, const SessionInfo& info, uint32_t tree_id);

// Whether `username` asks for a guest or anonymous session (so one offered is no surprise).
bool wants_guest(std::string_view username);

}  // namespace vantrel::smb

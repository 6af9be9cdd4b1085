#include "session.hpp"

#include <algorithm>

#include "crypto/kdf.hpp"
#include "crypto/ntlm.hpp"
#include "crypto/random.hpp"
#include "error_texts.hpp"
#include "wire/ioctl.hpp"
#include "wire/session_setup.hpp"

namespace vantrel::smb {

namespace {

constexpr uint32_t kAccessDenied = 0xC0000022;

Request make(uint16_t command) {
  Request r;
  r.command = command;
  return r;
}

crypto::SigningAlgorithm algorithm_for(const wire::NegotiateResponse& n) {
  if (n.dialect < wire::dialect::Smb300) return crypto::SigningAlgorithm::HmacSha256;
  if (n.dialect == wire::dialect::Smb311 && n.signing_algorithm) {
    switch (*n.signing_algorithm) {
      case wire::signing_id::HmacSha256: return crypto::SigningAlgorithm::HmacSha256;
      case wire::signing_id::AesGmac: return crypto::SigningAlgorithm::AesGmac;
      case wire::signing_id::AesCmac: return crypto::SigningAlgorithm::AesCmac;
      default: throw errors::invalid_data("negotiate response: the server chose a signing algorithm we did not offer");
    }
  }
  return crypto::SigningAlgorithm::AesCmac;  // MS-SMB2 3.1.4.1: 3.x without a signing context
}

// Derives the session's keys, checks the signed final answer with them, and hands the signing
// and (with a cipher agreed) sealing keys to the connection.
void install_keys(Connection& conn, SessionInfo& info, std::array<uint8_t, 16> session_key,
                  const crypto::Sha512Preauth& preauth, const Response& resp, bool seal) {
  const bool v311 = info.dialect == wire::dialect::Smb311;
  auto keys = crypto::derive_session_keys(info.dialect, session_key, preauth.value());
  // the cipher keys exist whenever a cipher was agreed: a share may ask for sealing later
  std::optional<crypto::CipherKeys> cipher_keys;
  if (info.cipher) cipher_keys = crypto::derive_cipher_keys(info.dialect, *info.cipher, session_key, preauth.value());
  crypto::wipe(session_key);
  // MS-SMB2 3.2.5.3.1: 3.1.1 signs the final answer; other dialects may, and then it must verify
  if (resp.header.is_signed() || v311) {
    if (!resp.header.is_signed())
      throw errors::signing(errors::command_name(command::SessionSetup), resp.header.message_id, true);
    std::span<const uint8_t> parts[] = {resp.message};
    auto sig = crypto::compute_signature(info.signing_algorithm, keys.signing, parts);
    if (!crypto::signature_matches(sig, resp.message))
      throw errors::signing(errors::command_name(command::SessionSetup), resp.header.message_id, false);
  }
  info.signing = (info.server.security_mode & wire::kSigningRequired) ||
                 (info.offered.security_mode & wire::kSigningRequired);
  SigningState s;
  s.session_id = info.session_id;
  s.algorithm = info.signing_algorithm;
  s.key.assign(keys.signing.begin(), keys.signing.end());
  s.sign_requests = info.signing;
  if (cipher_keys) {
    SealingState sealing;
    sealing.session_id = info.session_id;
    sealing.cipher = *info.cipher;
    sealing.encryption = std::move(cipher_keys->encryption);
    sealing.decryption = std::move(cipher_keys->decryption);
    sealing.seal_all = seal;
    conn.set_sealing(std::move(sealing));
    info.sealed = seal;
  }
  crypto::wipe(keys.signing);
  crypto::wipe(keys.encryption);
  crypto::wipe(keys.decryption);
  crypto::wipe(keys.application);
  conn.set_signing(std::move(s));
}

// One SESSION_SETUP round carrying `token`. Its answer is not verified: the key that would verify
// it comes out of this very exchange.
Request session_setup_request(const SessionInfo& info, const std::vector<uint8_t>& token) {
  Request r = make(command::SessionSetup);
  wire::SessionSetupRequest ss;
  ss.security_mode = (info.offered.security_mode & wire::kSigningRequired) ? 0x02 : 0x01;
  ss.token = token;
  wire::encode_session_setup_request(ss, r.frame);
  r.skip_verify = true;
  return r;
}

}  // namespace

bool wants_guest(std::string_view username) {
  if (username.empty()) return true;
  std::string lower(username);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == "guest";  // account names compare without case, as Windows and Samba do
}

asio::awaitable<SessionInfo> negotiate(Connection& conn, const ClientOptions& options,
                                       const std::array<uint8_t, 16>& client_guid) {
  SessionInfo info;
  auto& req = info.offered;
  req.dialects = options.dialects;
  req.security_mode = wire::kSigningEnabled | (options.require_signing ? wire::kSigningRequired : 0);
  // leases let an open be durable (MS-SMB2 3.3.5.9.10) without oplock breaks between our readers;
  // DFS: this client follows referrals
  req.capabilities = wire::caps::LargeMtu | wire::caps::Leasing | wire::caps::Dfs;
  // 3.0 and 3.0.2 know one cipher, AES-128-CCM, announced by the capability (MS-SMB2 2.2.3)
  const bool ccm128 = std::find(options.ciphers.begin(), options.ciphers.end(), crypto::Cipher::Aes128Ccm) !=
                      options.ciphers.end();
  if (ccm128) req.capabilities |= wire::caps::Encryption;
  req.client_guid = client_guid;
  crypto::random_bytes(req.salt);
  // Ciphers and signing algorithms in our order of preference (MS-SMB2 2.2.3.1.2, 2.2.3.1.7).
  for (auto c : options.ciphers) req.ciphers.push_back(static_cast<uint16_t>(c));
  req.signing_algorithms = {wire::signing_id::AesGmac, wire::signing_id::AesCmac, wire::signing_id::HmacSha256};

  Request r = make(command::Negotiate);
  wire::encode_negotiate_request(req, r.frame);
  r.skip_verify = true;
  r.no_sign = true;
  r.keep_request = true;
  Response resp;
  std::optional<Error> dropped;
  try {
    resp = co_await conn.call(std::move(r));
  } catch (const Error& e) {
    dropped = e;
  }
  // no rethrow inside a handler: g++ 12 mishandles it in coroutines
  if (dropped && dropped->error_class() != ErrorClass::Disconnected) throw *dropped;
  // A server that knows no SMB2 closes the connection on this request, or refuses it as a command
  // it does not support; an SMB1 answer is told apart by the connection.
  if (dropped) throw errors::speaks_only_smb1(*dropped);
  if (resp.status() == wire::status::NotSupported)
    throw errors::speaks_only_smb1(errors::protocol(resp.status(), command::Negotiate));
  if (resp.status() != wire::status::Success) throw errors::protocol(resp.status(), command::Negotiate);
  info.server = wire::decode_negotiate_response(resp.message);
  info.dialect = info.server.dialect;
  if (std::find(req.dialects.begin(), req.dialects.end(), info.dialect) == req.dialects.end())
    throw errors::invalid_data("negotiate response: the server chose a dialect we did not offer");
  if (info.dialect == wire::dialect::Smb311) {
    // MS-SMB2 3.2.5.2: a 3.1.1 server must answer with the hash it picked
    if (info.server.preauth_hash != wire::kHashSha512)
      throw errors::invalid_data("negotiate response: no SHA-512 pre-authentication integrity");
    info.preauth.update(resp.request);
    info.preauth.update(resp.message);
  }
  if (info.dialect == wire::dialect::Smb311) {
    // MS-SMB2 3.2.5.2: cipher 0 means the server agreed on none
    if (info.server.cipher && *info.server.cipher != 0) {
      if (std::find(req.ciphers.begin(), req.ciphers.end(), *info.server.cipher) == req.ciphers.end())
        throw errors::invalid_data("negotiate response: the server chose a cipher we did not offer");
      info.cipher = static_cast<crypto::Cipher>(*info.server.cipher);
    }
  } else if (info.dialect >= wire::dialect::Smb300 && ccm128 && (info.server.capabilities & wire::caps::Encryption)) {
    info.cipher = crypto::Cipher::Aes128Ccm;
  }
  info.signing_algorithm = algorithm_for(info.server);
  info.multi_credit = info.dialect != wire::dialect::Smb202 && (info.server.capabilities & wire::caps::LargeMtu);
  conn.set_multi_credit(info.multi_credit);
  if (info.server.max_read_size < 4096)
    throw errors::invalid_data("negotiate response: the server's largest read is too small");
  co_return info;
}

asio::awaitable<void> sign_in(Connection& conn, SessionInfo& info, const ClientConfig& config) {
  crypto::NtlmAuth auth(config.username, config.password, config.domain);
  crypto::Sha512Preauth preauth = info.preauth;
  const bool v311 = info.dialect == wire::dialect::Smb311;
  std::vector<uint8_t> token = auth.initial_token();
  Response resp;
  for (int round = 0;; ++round) {
    if (round > 4) throw errors::auth("the server kept asking for more sign-in steps");
    Request r = session_setup_request(info, token);
    r.no_sign = true;
    r.keep_request = true;
    resp = co_await conn.call(std::move(r));
    if (v311) preauth.update(resp.request);
    if (resp.status() == wire::status::MoreProcessingRequired) {
      conn.set_session_id(resp.header.session_id);
      if (v311) preauth.update(resp.message);
      auto out = wire::decode_session_setup_response(resp.message);
      token = auth.respond(out.token);
      continue;
    }
    if (resp.status() == kAccessDenied && !auth.anonymous() && !info.cipher) {
      // MS-SMB2 3.3.5.5 steps 1-2: a server that requires encryption refuses SESSION_SETUP from a
      // client without a cipher with STATUS_ACCESS_DENIED (Samba does so once the user is known).
      // Credentials that are wrong fail otherwise (STATUS_LOGON_FAILURE and its relatives).
      throw errors::encryption_server("");
    }
    if (resp.status() != wire::status::Success) throw errors::protocol(resp.status(), command::SessionSetup);
    break;
  }
  auto out = wire::decode_session_setup_response(resp.message);
  info.session_id = resp.header.session_id;
  conn.set_session_id(info.session_id);
  conn.set_keepalive(std::chrono::seconds(60));
  info.session_flags = out.session_flags;
  info.guest = out.session_flags & wire::session_flags::IsGuest;
  // an anonymous NTLM sign-in has no session key (MS-NLMP 3.2.5.1.2), whatever flags come back
  info.anonymous = (out.session_flags & wire::session_flags::IsNull) || auth.anonymous();
  if ((info.guest || info.anonymous) && !wants_guest(config.username))
    throw errors::guest_refused(info.anonymous, config.username);
  // The server seals the session when it requires encryption, or only desires it and a cipher
  // was agreed (MS-SMB2 3.3.5.5.3); a guest or anonymous session has no key to seal with.
  const bool seal = out.session_flags & wire::session_flags::EncryptData;
  if (seal && (!info.cipher || info.guest || info.anonymous)) throw errors::encryption_server("");
  if (info.guest || info.anonymous) co_return;  // no session key: nothing to sign with

  auth.finish(out.token);
  install_keys(conn, info, auth.session_key(), preauth, resp, seal);
}

asio::awaitable<void> reauthenticate(Connection& conn, const SessionInfo& info, const ClientConfig& config) {
  crypto::NtlmAuth auth(config.username, config.password, config.domain);
  std::vector<uint8_t> token = auth.initial_token();
  for (int round = 0;; ++round) {
    if (round > 4) throw errors::auth("the server kept asking for more sign-in steps");
    Request r = session_setup_request(info, token);  // its session key is not used: nothing to check with
    Response resp = co_await conn.call(std::move(r));
    if (resp.status() == wire::status::MoreProcessingRequired) {
      token = auth.respond(wire::decode_session_setup_response(resp.message).token);
      continue;
    }
    if (resp.status() != wire::status::Success) throw errors::protocol(resp.status(), command::SessionSetup);
    co_return;
  }
}

asio::awaitable<void> logoff(Connection& conn) {
  Request r = make(command::Logoff);
  wire::encode_logoff_request(r.frame);
  Response resp = co_await conn.call(std::move(r));
  if (resp.status() != wire::status::Success) throw errors::protocol(resp.status(), command::Logoff);
}

asio::awaitable<void> validate_negotiate(Connection& conn, const SessionInfo& info, uint32_t tree_id) {
  wire::ValidateNegotiateInfo mine;
  mine.capabilities = info.offered.capabilities;
  mine.guid = info.offered.client_guid;
  mine.security_mode = info.offered.security_mode;
  mine.dialects = info.offered.dialects;
  auto input = wire::encode_validate_negotiate_input(mine);
  Request r = make(command::Ioctl);
  r.tree_id = tree_id;
  wire::IoctlRequest io;
  io.ctl_code = wire::kFsctlValidateNegotiateInfo;
  io.input = input;
  io.max_output = 24;
  wire::encode_ioctl_request(io, r.frame);
  r.expected_response = 24;
  r.force_sign = true;  // MS-SMB2 3.2.4.1.1: this request is always signed ...
  r.require_signed_response = true;  // ... and its answer must be (MS-SMB2 3.2.5.14.12)
  Response resp = co_await conn.call(std::move(r));
  if (resp.status() != wire::status::Success)
    throw errors::negotiation_unconfirmed("the server answered " + nt_status_name(resp.status()));
  auto out = wire::decode_validate_negotiate_output(wire::decode_ioctl_response(resp.message).output);
  if (out.capabilities != info.server.capabilities)
    throw errors::negotiation_unconfirmed("capabilities differ from the negotiated ones");
  if (out.guid != info.server.server_guid) throw errors::negotiation_unconfirmed("the server GUID differs");
  if (out.security_mode != info.server.security_mode)
    throw errors::negotiation_unconfirmed("the security mode differs");
  if (out.dialects.at(0) != info.dialect) throw errors::negotiation_unconfirmed("the dialect differs");
}

}  // namespace vantrel::smb

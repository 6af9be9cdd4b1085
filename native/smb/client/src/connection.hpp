// One TCP connection to an SMB server: direct-TCP framing (MS-SMB2 2.1), message ids and credits,
// the table of requests in flight matched by message id (interim STATUS_PENDING answers included),
// signing of requests and verification of signed responses, sealing of requests and unsealing of
// encrypted responses, time-outs, and failing every waiter at once when the connection is lost.
// Its code is split by concern: connection.cpp (opening, settings, the table's settling, the end),
// connection_credits.cpp, connection_send.cpp (headers, framing, the writer), frame_signing.cpp
// (where an answer's signature is checked), frame_sealing.cpp, connection_chains.cpp (compound
// requests and answers), connection_receive.cpp (the reader), lease_breaks.cpp (where a lease
// break is answered), connection_watchdog.cpp (time-outs and keep-alive).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include "credits.hpp"
#include "crypto/sealing.hpp"
#include "crypto/signing.hpp"
#include "vantrel/smb/errors.hpp"
#include "wire/create.hpp"
#include "wire/header.hpp"

namespace vantrel::smb {

// Room for the 4-byte transport header and the SMB2 header in front of a request body.
inline constexpr std::size_t kFrameHead = 4 + wire::kHeaderSize;

struct Request {
  uint16_t command = 0;
  uint32_t tree_id = 0;
  std::vector<uint8_t> frame = std::vector<uint8_t>(kFrameHead);  // body goes after kFrameHead
  // Bytes the server may send back, beyond the fixed response (sizes the credit charge).
  uint32_t expected_response = 0;
  // Signing: requests are signed when the session requires it; `force_sign` signs regardless
  // (validate-negotiate), `no_sign` never (sign-in legs).
  bool force_sign = false;
  bool no_sign = false;
  // The response must be signed and verified (validate-negotiate).
  bool require_signed_response = false;
  // Sign-in responses are checked by the session itself, once the keys exist.
  bool skip_verify = false;
  bool keep_request = false;  // return the sent message (the pre-authentication hash needs it)
  // Never sealed, whatever the session or tree asks (the sign-in legs, MS-SMB2 3.2.4.1.8).
  bool no_seal = false;
  // The request names a DFS path ("server\share\path"), as a DFS share wants (MS-SMB2 3.2.4.3).
  bool dfs = false;
  // A READ whose payload goes straight to the caller.
  std::span<std::byte> read_into;
  std::chrono::milliseconds timeout{0};  // 0: the connection's
};

struct Response {
  wire::Header header;
  // The whole message; for a READ received into the caller's buffer only the header and the
  // fixed part, with the payload's length in `data_length`.
  std::vector<uint8_t> message;
  std::size_t data_length = 0;
  std::vector<uint8_t> request;  // with keep_request
  uint32_t status() const { return header.status; }
};

struct SigningState {
  uint64_t session_id = 0;
  crypto::SigningAlgorithm algorithm = crypto::SigningAlgorithm::HmacSha256;
  std::vector<uint8_t> key;
  bool sign_requests = false;  // the session requires signing
};

// The agreed cipher and the session's cipher keys (MS-SMB2 3.2.5.3.1). Requests are sealed when
// the session requires it (`seal_all`) or their tree does (Connection::seal_tree).
struct SealingState {
  uint64_t session_id = 0;
  crypto::Cipher cipher = crypto::Cipher::Aes128Gcm;
  std::vector<uint8_t> encryption;  // client to server
  std::vector<uint8_t> decryption;  // server to client
  bool seal_all = false;
};

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // Resolves and connects, trying every address; fails with ConnectFailed or Io.
  static asio::awaitable<std::shared_ptr<Connection>> open(asio::any_io_executor ex, std::string address,
                                                           std::chrono::milliseconds timeout);
  ~Connection();

  // Sends one request and waits for its final response (interim answers are absorbed). The
  // response's status is not checked here; transport, signing and time-out failures throw.
  asio::awaitable<Response> call(Request req);

  // Compounding (MS-SMB2 3.2.4.1.4): sends `reqs` in one transport message and waits for the final
  // response of each, returned in request order whether the server answers them together or
  // apart. With `related` each request after the first works on what the one before it opened
  // (FileId wire::kRelatedFileId) and a failure carries on down the chain. Each part is signed on
  // its own; when sealed, one transform header wraps the whole. Statuses are not checked here.
  asio::awaitable<std::vector<Response>> call_compound(std::vector<Request> reqs, bool related);
  // The same, with each part's own outcome: its response, or the failure (a refused signature,
  // say) that this part alone met. Nothing of a failed part's answer is kept.
  //
  // With `probe`, parts that get no answer at all (neither final nor interim) are not waited for
  // until the time-out: once a few of the connection's round trips have passed, an ECHO goes out,
  // and when it is answered while parts of the chain still are not, the server has dropped them
  // (as some do with chains they do not handle): those parts fail as `unanswered`, with the
  // time-out's error, and their answers, should they come after all, are let go.
  // `opened`: what a CREATE part's successful answer names, even when that answer was refused (its
  // signature did not match), so that the caller can close what the server may hold open for it.
  // `signed_unjoined`: the part's signature failed, but matches the part as it was before the
  // server joined it into the chain (NextCommand zero, no padding): a server's way with chains,
  // not a change on the way.
  struct ChainAnswer {
    Response response;
    std::optional<Error> error;
    bool unanswered = false;
    std::optional<wire::FileId> opened;
    bool signed_unjoined = false;
  };
  asio::awaitable<std::vector<ChainAnswer>> call_compound_each(std::vector<Request> reqs, bool related,
                                                               bool probe = false);
  // The quickest a request has been answered on this connection so far (zero before any).
  std::chrono::nanoseconds best_round_trip() const;

  // Pipelining: reserve credits first, then submit; the response is awaited later.
  struct Pending;
  asio::awaitable<uint32_t> reserve(const Request& req);  // returns the charge
  std::shared_ptr<Pending> submit(Request req, uint32_t charge);
  asio::awaitable<Response> wait(std::shared_ptr<Pending> p);

  // Set after NEGOTIATE: whether requests may cost several credits (MS-SMB2 3.2.4.1.5).
  void set_multi_credit(bool on);
  void set_signing(SigningState s);
  void set_session_id(uint64_t id);
  // Keys for sealing; each new key starts a fresh nonce sequence, so no nonce repeats under a key.
  void set_sealing(SealingState s);
  // Requests on this tree are sealed (the share requires encryption, MS-SMB2 3.2.5.5).
  void seal_tree(uint32_t tree_id);
  void unseal_tree(uint32_t tree_id);
  bool sealed(uint32_t tree_id) const;
  // After this much quiet on a signed-in connection an ECHO goes out (MS-SMB2 3.2.4.17), so an
  // idle connection stays open and a dead one is noticed. Zero turns it off.
  void set_keepalive(std::chrono::milliseconds interval);
  uint64_t session_id() const;
  // Leases (MS-SMB2 3.2.5.19.2): a break of the lease `key` calls `on_break` with the state the
  // server breaks it to, on the connection's reader, before the break is acknowledged: the server
  // lets the open that caused the break go on once it has the answer, so what was cached under the
  // old state must be unusable by then. The answer names `tree_id`, the tree of the lease's open,
  // which the server looks up (MS-SMB2 3.3.5.22.2). Watching a key again replaces its watch.
  using LeaseBreakHandler = std::function<void(uint32_t new_state)>;
  void watch_lease(const wire::Guid& key, uint32_t tree_id, LeaseBreakHandler on_break);
  void forget_lease(const wire::Guid& key);
  // How the server took the break acknowledgements sent so far.
  struct LeaseAcks {
    uint64_t accepted = 0;
    uint64_t refused = 0;
  };
  LeaseAcks lease_acks() const;
  // The most credits any one request may cost right now without waiting forever.
  uint32_t credit_total() const;
  uint32_t credits_available() const;
  std::chrono::milliseconds timeout() const { return std::chrono::milliseconds(timeout_ms_.load()); }
  // The time-out of requests submitted from now on (a reconnect attempt runs on a shorter one).
  void set_timeout(std::chrono::milliseconds t) { timeout_ms_ = t.count(); }
  const std::string& host() const { return host_; }
  // The address the socket is connected to ("127.0.0.1", "::1").
  const std::string& peer_address() const { return peer_address_; }
  asio::any_io_executor executor() const { return ex_; }

  // Closes the socket; every waiter fails with Disconnected.
  void shutdown();
  // Fails every waiter and every later request with `e` and closes the socket.
  void fail(const Error& e);
  bool failed() const;

  static uint32_t charge_for(std::size_t bytes) { return static_cast<uint32_t>((bytes + 65535) / 65536); }

 private:
  struct CreditWait;
  Connection(asio::any_io_executor ex, std::string host, std::chrono::milliseconds timeout);
  void start();
  asio::awaitable<void> reader();
  asio::awaitable<void> writer();
  asio::awaitable<void> watchdog();
  asio::awaitable<void> read_exact(std::span<uint8_t> into);
  asio::awaitable<void> read_exact(std::span<std::byte> into);
  asio::awaitable<void> handle_message(std::size_t length);
  void acknowledge_break(std::span<const uint8_t> msg);
  asio::awaitable<void> count_ack(std::shared_ptr<Pending> p);
  // Waits a few round trips; if parts of `chain` are still unanswered then and an ECHO is answered,
  // fails them as unanswered. Never ends on its own: the chain's answers end it.
  asio::awaitable<void> probe_chain(std::vector<std::shared_ptr<Pending>> chain);
  asio::awaitable<void> handle_sealed(std::size_t length, std::span<const uint8_t> first);
  // Finds the request an answer belongs to and settles the credits it carries; `direct` tells
  // whether its READ payload can go straight to the caller (then the request is marked receiving).
  std::shared_ptr<Pending> match(const wire::Header& h, std::size_t plain_length, bool* direct);
  // The parts of a compound answer, each to its own request; `sealed`: the message came in one
  // transform header whose tag verified (`good`) or not.
  void dispatch_compound(std::span<const uint8_t> msg, bool sealed, bool good);
  // Takes `charge` credits, waiting for the server to grant them within `timeout`.
  asio::awaitable<void> take_credits(uint32_t charge, std::chrono::milliseconds timeout);
  // Fills in the SMB2 header of `req` (message id, credits, session and tree) and sets up its
  // Pending; under mu_.
  std::shared_ptr<Pending> prepare(Request& req, uint32_t charge, uint32_t extra_credits, bool seal_it);
  bool seals(const Request& req) const;  // under mu_
  uint32_t extra_credits() const;        // under mu_
  static void put_length(std::vector<uint8_t>& frame);
  // Signs one SMB2 message (the header's signature field is filled in); under mu_.
  void sign(std::span<uint8_t> message) const;
  void seal(std::vector<uint8_t>& frame);
  void finish(const std::shared_ptr<Pending>& p, std::optional<Error> err);
  uint32_t cost(const Request& req) const;
  std::optional<Error> verify(const wire::Header& h, const Pending& p,
                              std::span<const std::span<const uint8_t>> parts) const;
  // Whether `part` of a chain, whose signature failed, was signed before the server set its
  // NextCommand and padding.
  bool signed_unjoined(std::span<const uint8_t> part) const;

  asio::any_io_executor ex_;
  asio::strand<asio::any_io_executor> strand_;
  asio::ip::tcp::socket socket_;
  asio::steady_timer watchdog_timer_;
  std::string host_;
  std::atomic<int64_t> timeout_ms_;
  std::string peer_address_;

  mutable std::mutex mu_;
  std::optional<Error> failed_;
  uint64_t next_message_id_ = 0;
  bool multi_credit_ = false;
  uint64_t session_id_ = 0;
  SigningState signing_;
  SealingState sealing_;
  std::optional<crypto::NonceSequence> nonces_;
  std::unordered_set<uint32_t> sealed_trees_;
  struct LeaseWatch {
    uint32_t tree_id = 0;
    LeaseBreakHandler on_break;
  };
  std::map<wire::Guid, LeaseWatch> leases_;
  LeaseAcks lease_acks_;
  CreditWindow credits_;
  std::unordered_map<uint64_t, std::shared_ptr<Pending>> pending_;
  std::unordered_map<uint64_t, uint32_t> abandoned_;  // timed-out ids, with the credits they hold
  std::vector<std::pair<std::shared_ptr<Pending>, std::vector<uint8_t>>> send_queue_;
  std::chrono::nanoseconds best_round_trip_{0};
  std::chrono::steady_clock::time_point last_receive_;
  std::chrono::steady_clock::time_point last_send_;
  std::chrono::milliseconds keepalive_{0};
  asio::experimental::concurrent_channel<void(asio::error_code, int)> wake_writer_;

  std::shared_ptr<Pending> current_;  // the READ whose payload the reader is placing
  // Receive buffer of the reader, for headers and small answers. Whatever arrives in it behind a
  // header is copied out once more, so it stays small: a READ payload should land in place.
  static constexpr std::size_t kReceiveBuffer = 8 * 1024;
  std::vector<uint8_t> rbuf_;
  std::size_t rpos_ = 0, rend_ = 0;
};

}  // namespace vantrel::smb

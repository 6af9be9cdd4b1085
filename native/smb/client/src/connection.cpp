#include "connection.hpp"

#include <algorithm>
#include <atomic>
#include <charconv>

#include <asio/experimental/as_tuple.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "connection_set.hpp"
#include "crypto/hash.hpp"
#include "error_texts.hpp"
#include "wire/bytes.hpp"
#include "wire/compound.hpp"
#include "wire/create.hpp"
#include "wire/ioctl.hpp"
#include "wire/read.hpp"

namespace vantrel::smb {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

struct Connection::Pending {
  explicit Pending(const asio::any_io_executor& ex) : signal(ex, 1) {}
  uint64_t message_id = 0;
  uint64_t session_id = 0;  // the request's: answers are checked against it (MS-SMB2 3.2.5.1.3)
  uint16_t command = 0;
  uint32_t charge = 0;
  std::size_t size = 0;
  std::span<std::byte> read_into;
  bool signed_request = false;
  bool sealed_request = false;  // its answer must come sealed too
  bool require_signed = false;
  bool skip_verify = false;
  bool sent = false;
  bool answered = false;  // an answer, interim or final, has come
  bool unanswered = false;  // given up on: its chain's later ECHO was answered, it never was
  bool signed_unjoined = false;  // see ChainAnswer
  Clock::time_point sent_at;
  bool receiving = false;
  bool done = false;
  std::chrono::milliseconds timeout{};
  Clock::time_point deadline;
  Response response;
  std::optional<Error> error;
  Channel signal;
};

struct Connection::CreditWait : CreditWaiter {
  explicit CreditWait(const asio::any_io_executor& ex) : signal(ex, 1) {}
  std::optional<Error> error;
  Channel signal;
};

namespace {

struct HostPort {
  std::string host;
  std::string port = "445";
};

// "host", "host:port", "[v6]", "[v6]:port"; a bare IPv6 address (several colons) has no port.
std::optional<HostPort> split_address(std::string_view a) {
  HostPort hp;
  std::string_view port;
  if (!a.empty() && a.front() == '[') {
    auto close = a.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    hp.host = std::string(a.substr(1, close - 1));
    auto rest = a.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return std::nullopt;
      port = rest.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else if (std::count(a.begin(), a.end(), ':') == 1) {
    auto colon = a.find(':');
    hp.host = std::string(a.substr(0, colon));
    port = a.substr(colon + 1);
    if (port.empty()) return std::nullopt;
  } else {
    hp.host = std::string(a);
  }
  if (hp.host.empty()) return std::nullopt;
  if (!port.empty()) {
    unsigned v = 0;
    auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), v);
    if (ec != std::errc() || p != port.data() + port.size() || v == 0 || v > 65535) return std::nullopt;
    hp.port = std::string(port);
  }
  return hp;
}

// An SMB1 header (MS-SMB 2.2.3.1): what a server that knows no SMB2 answers.
bool is_smb1(std::span<const uint8_t> msg) {
  return msg.size() >= 4 && msg[0] == 0xFF && msg[1] == 'S' && msg[2] == 'M' && msg[3] == 'B';
}

Error smb1_answer() { return errors::speaks_only_smb1(errors::invalid_data("the server answered in SMB1")); }

Error from_system(const std::system_error& e) {
  auto ec = e.code();
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return errors::disconnected();
  return errors::io(ec);
}

}  // namespace

Connection::Connection(asio::any_io_executor ex, std::string host, std::chrono::milliseconds timeout)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      socket_(strand_),
      watchdog_timer_(strand_),
      host_(std::move(host)),
      timeout_ms_(timeout.count()),
      wake_writer_(strand_, 1),
      rbuf_(kReceiveBuffer) {
  last_receive_ = last_send_ = Clock::now();
  credits_.grant(1);  // MS-SMB2 3.2.3: a new connection may send one request, the NEGOTIATE
}

Connection::~Connection() = default;

asio::awaitable<std::shared_ptr<Connection>> Connection::open(asio::any_io_executor ex, std::string address,
                                                              std::chrono::milliseconds timeout) {
  using namespace asio::experimental::awaitable_operators;
  auto hp = split_address(address);
  if (!hp) throw errors::connect_failed(address, 0);
  std::vector<asio::ip::tcp::endpoint> endpoints;
  asio::error_code literal;
  const auto ip = asio::ip::make_address(hp->host, literal);
  if (!literal) {
    // An address literal resolves to itself: asking the resolver would only start its thread
    // and run getaddrinfo, on the first connect of a process, to hand the same address back.
    endpoints.emplace_back(ip, static_cast<uint16_t>(std::stoul(hp->port)));
  } else {
    asio::ip::tcp::resolver resolver(ex);
    asio::ip::tcp::resolver::results_type found;
    try {
      found = co_await resolver.async_resolve(hp->host, hp->port, asio::use_awaitable);
    } catch (const std::system_error& e) {
      throw errors::io(e.code());
    }
    for (const auto& entry : found) endpoints.push_back(entry.endpoint());
  }
  auto conn = std::shared_ptr<Connection>(new Connection(ex, hp->host, timeout));
  // the context is being torn down: its owner has ended every connection on it
  if (!ConnectionSet::of(ex).add(conn)) throw errors::disconnected();
  std::size_t tried = 0;
  for (const auto& endpoint : endpoints) {
    ++tried;
    asio::ip::tcp::socket sock(conn->strand_);
    asio::steady_timer timer(ex);
    timer.expires_after(timeout);
    bool ok = false;
    try {
      // Neither side throws. A refused connect is an answer, not a failure of the wait: `||` would
      // otherwise wait for the timer (it ends on the first operation that succeeds). And the timer,
      // cancelled when the connect wins, would raise what is often the process's first exception,
      // whose unwinder set-up costs about a millisecond before the first request can go out.
      auto r = co_await (sock.async_connect(endpoint, asio::experimental::as_tuple(asio::use_awaitable)) ||
                         timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
      ok = r.index() == 0 && !std::get<0>(std::get<0>(r));
    } catch (const std::exception&) {
      ok = false;
    }
    if (ok) {
      asio::error_code ignored;
      sock.set_option(asio::ip::tcp::no_delay(true), ignored);
      conn->socket_ = std::move(sock);
      conn->peer_address_ = endpoint.address().to_string();
      conn->start();
      co_return conn;
    }
  }
  throw errors::connect_failed(address, tried);
}

void Connection::start() {
  auto self = shared_from_this();
  asio::co_spawn(strand_, [self]() { return self->reader(); }, asio::detached);
  asio::co_spawn(strand_, [self]() { return self->writer(); }, asio::detached);
  asio::co_spawn(strand_, [self]() { return self->watchdog(); }, asio::detached);
}

void Connection::set_multi_credit(bool on) {
  std::lock_guard lk(mu_);
  multi_credit_ = on;
}

void Connection::set_signing(SigningState s) {
  std::lock_guard lk(mu_);
  signing_ = std::move(s);
}

void Connection::set_sealing(SealingState s) {
  std::lock_guard lk(mu_);
  sealing_ = std::move(s);
  nonces_.emplace();
}

void Connection::seal_tree(uint32_t tree_id) {
  std::lock_guard lk(mu_);
  sealed_trees_.insert(tree_id);
}

void Connection::unseal_tree(uint32_t tree_id) {
  std::lock_guard lk(mu_);
  sealed_trees_.erase(tree_id);
}

bool Connection::sealed(uint32_t tree_id) const {
  std::lock_guard lk(mu_);
  return sealing_.seal_all || sealed_trees_.count(tree_id);
}

void Connection::set_keepalive(std::chrono::milliseconds interval) {
  std::lock_guard lk(mu_);
  keepalive_ = interval;
}

void Connection::set_session_id(uint64_t id) {
  std::lock_guard lk(mu_);
  session_id_ = id;
}

uint64_t Connection::session_id() const {
  std::lock_guard lk(mu_);
  return session_id_;
}

uint32_t Connection::credit_total() const {
  std::lock_guard lk(mu_);
  return credits_.total();
}

uint32_t Connection::credits_available() const {
  std::lock_guard lk(mu_);
  return credits_.available();
}

bool Connection::failed() const {
  std::lock_guard lk(mu_);
  return failed_.has_value();
}

uint32_t Connection::cost(const Request& req) const {
  if (!multi_credit_) return 1;
  std::size_t body = req.frame.size() - kFrameHead;
  return std::max<uint32_t>(1, charge_for(std::max<std::size_t>(body, req.expected_response)));
}

asio::awaitable<uint32_t> Connection::reserve(const Request& req) {
  uint32_t charge;
  {
    std::lock_guard lk(mu_);
    if (failed_) throw *failed_;
    charge = cost(req);
  }
  co_await take_credits(charge, req.timeout.count() ? req.timeout : timeout());
  co_return charge;
}

asio::awaitable<void> Connection::take_credits(uint32_t charge, std::chrono::milliseconds t) {
  std::shared_ptr<CreditWait> w;
  {
    std::lock_guard lk(mu_);
    if (failed_) throw *failed_;
    if (credits_.try_take(charge)) co_return;
    w = std::make_shared<CreditWait>(ex_);
    w->needed = charge;
    w->since = Clock::now();
    w->deadline = w->since + t;
    credits_.enqueue(w);
  }
  co_await w->signal.async_receive(asio::use_awaitable);
  std::lock_guard lk(mu_);
  if (w->error) throw *w->error;
}

bool Connection::seals(const Request& req) const {
  // MS-SMB2 3.2.4.1.8: with a cipher agreed, everything but the sign-in legs is sealed when the
  // session or the request's tree requires it; a sealed request is not signed as well
  bool can_seal = !sealing_.encryption.empty() && sealing_.session_id == session_id_ && session_id_ != 0;
  return can_seal && !req.no_seal && req.command != command::Negotiate && req.command != command::SessionSetup &&
         (sealing_.seal_all || sealed_trees_.count(req.tree_id));
}

std::shared_ptr<Connection::Pending> Connection::prepare(Request& req, uint32_t charge, uint32_t extra_credits,
                                                         bool seal_it) {
  auto p = std::make_shared<Pending>(ex_);
  p->command = req.command;
  p->charge = charge;
  p->size = req.frame.size() - 4;
  p->read_into = req.read_into;
  p->require_signed = req.require_signed_response;
  p->skip_verify = req.skip_verify;
  p->timeout = req.timeout.count() ? req.timeout : timeout();
  wire::Header h;
  h.credit_charge = multi_credit_ ? static_cast<uint16_t>(charge) : 0;
  h.command = req.command;
  h.credits = static_cast<uint16_t>(std::min<uint32_t>(charge + extra_credits, 0xFFFF));
  h.message_id = next_message_id_;
  next_message_id_ += std::max<uint32_t>(charge, 1);  // a request uses one id per credit
  h.tree_id = req.tree_id;
  if (req.dfs) h.flags |= wire::flags::DfsOperations;
  h.session_id = session_id_;
  p->session_id = session_id_;
  bool have_key = !signing_.key.empty() && signing_.session_id == session_id_ && session_id_ != 0;
  bool sign = !seal_it && have_key && !req.no_sign && (signing_.sign_requests || req.force_sign);
  if (sign) h.flags |= wire::flags::Signed;
  p->signed_request = sign;
  p->sealed_request = seal_it;
  p->message_id = h.message_id;
  std::vector<uint8_t> head;
  head.reserve(wire::kHeaderSize);
  wire::encode_header(h, head);
  std::copy(head.begin(), head.end(), req.frame.begin() + 4);
  p->sent_at = Clock::now();
  p->deadline = p->sent_at + p->timeout;
  return p;
}

uint32_t Connection::extra_credits() const {
  // Ask for enough to keep a window of requests in flight; the server caps the grant.
  const uint32_t target = multi_credit_ ? 1024 : 128;
  return credits_.total() < target ? std::min<uint32_t>(target - credits_.total(), 256) : 0;
}

std::shared_ptr<Connection::Pending> Connection::submit(Request req, uint32_t charge) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard lk(mu_);
    if (failed_) {
      credits_.release(charge);
      throw *failed_;
    }
    const bool seal_it = seals(req);
    p = prepare(req, charge, extra_credits(), seal_it);
    if (p->signed_request) {
      std::span<const uint8_t> parts[] = {std::span<const uint8_t>(req.frame).subspan(4)};
      auto sig = crypto::compute_signature(signing_.algorithm, signing_.key, parts);
      std::copy(sig.begin(), sig.end(), req.frame.begin() + 4 + wire::kSignatureOffset);
    }
    if (req.keep_request) p->response.request.assign(req.frame.begin() + 4, req.frame.end());
    if (seal_it) seal(req.frame);
    put_length(req.frame);
    last_send_ = Clock::now();
    pending_[p->message_id] = p;
    send_queue_.emplace_back(p, std::move(req.frame));
  }
  wake_writer_.try_send(asio::error_code{}, 0);
  return p;
}

asio::awaitable<std::vector<Response>> Connection::call_compound(std::vector<Request> reqs, bool related) {
  auto answers = co_await call_compound_each(std::move(reqs), related);
  std::vector<Response> out;
  out.reserve(answers.size());
  for (auto& a : answers) {
    if (a.error) throw *a.error;
    out.push_back(std::move(a.response));
  }
  co_return out;
}

asio::awaitable<std::vector<Connection::ChainAnswer>> Connection::call_compound_each(std::vector<Request> reqs,
                                                                                   bool related, bool probe) {
  std::vector<uint32_t> charges;
  uint32_t total = 0;
  auto t = timeout();
  {
    std::lock_guard lk(mu_);
    if (failed_) throw *failed_;
    for (const auto& r : reqs) {
      charges.push_back(cost(r));
      total += charges.back();
      if (r.timeout.count()) t = r.timeout;
    }
  }
  co_await take_credits(total, t);
  std::vector<std::shared_ptr<Pending>> ps;
  {
    std::lock_guard lk(mu_);
    if (failed_) {
      credits_.release(total);
      throw *failed_;
    }
    // one transform header around the whole chain when any part must be sealed (MS-SMB2 3.2.4.1.8)
    bool seal_it = false;
    for (const auto& r : reqs) seal_it = seal_it || seals(r);
    const uint32_t extra = extra_credits();
    std::vector<std::span<const uint8_t>> messages;
    for (std::size_t i = 0; i < reqs.size(); ++i) {
      ps.push_back(prepare(reqs[i], charges[i], i == 0 ? extra : 0, seal_it));
      messages.push_back(std::span<const uint8_t>(reqs[i].frame).subspan(4));
    }
    std::vector<uint8_t> frame(4);
    auto starts = wire::join_compound(messages, related, frame);
    for (std::size_t i = 0; i < ps.size(); ++i) {
      const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : frame.size();
      ps[i]->size = end - starts[i];
      if (!ps[i]->signed_request) continue;
      // each part is signed on its own, its padding and NextCommand included (MS-SMB2 3.1.4.1)
      std::span<const uint8_t> parts[] = {std::span<const uint8_t>(frame).subspan(starts[i], end - starts[i])};
      auto sig = crypto::compute_signature(signing_.algorithm, signing_.key, parts);
      std::copy(sig.begin(), sig.end(), frame.begin() + starts[i] + wire::kSignatureOffset);
    }
    if (seal_it) seal(frame);
    put_length(frame);
    last_send_ = Clock::now();
    for (auto& p : ps) pending_[p->message_id] = p;
    // the first part carries the frame; the writer marks the others sent with it
    send_queue_.emplace_back(ps[0], std::move(frame));
    for (std::size_t i = 1; i < ps.size(); ++i) send_queue_.emplace_back(ps[i], std::vector<uint8_t>());
  }
  wake_writer_.try_send(asio::error_code{}, 0);
  auto wait_all = [](std::vector<std::shared_ptr<Pending>> chain) -> asio::awaitable<void> {
    for (auto& p : chain) co_await p->signal.async_receive(asio::use_awaitable);
  };
  if (probe) {
    // on the strand, where the one that ends first cancels the other
    using namespace asio::experimental::awaitable_operators;
    co_await asio::co_spawn(strand_, wait_all(ps) || probe_chain(ps), asio::use_awaitable);
  } else {
    co_await wait_all(ps);
  }
  std::vector<ChainAnswer> out(ps.size());
  std::lock_guard lk(mu_);
  for (std::size_t i = 0; i < ps.size(); ++i) {
    auto& p = *ps[i];
    out[i].unanswered = p.unanswered;
    out[i].signed_unjoined = p.signed_unjoined;
    if (p.command == command::Create && !p.unanswered && p.response.status() == wire::status::Success) {
      try {
        out[i].opened = wire::decode_create_response(p.response.message).file_id;
      } catch (const Error&) {
        // nothing to close then
      }
    }
    if (p.error) out[i].error = p.error;
    else out[i].response = std::move(p.response);
  }
  co_return out;
}

std::chrono::nanoseconds Connection::best_round_trip() const {
  std::lock_guard lk(mu_);
  return best_round_trip_;
}

asio::awaitable<void> Connection::probe_chain(std::vector<std::shared_ptr<Pending>> chain) {
  // A few round trips, and never so little that a server's own work on the chain (opening a
  // file on a slow disk) counts as dropping it: a dropped part otherwise costs the whole time-out.
  const auto rt = std::chrono::duration_cast<std::chrono::milliseconds>(best_round_trip());
  const auto patience = std::clamp<std::chrono::milliseconds>(8 * rt, 250ms, std::max<std::chrono::milliseconds>(250ms, timeout() / 2));
  asio::steady_timer timer(ex_);
  timer.expires_after(patience);
  co_await timer.async_wait(asio::use_awaitable);
  const auto waiting = [&] {
    std::lock_guard lk(mu_);
    return std::any_of(chain.begin(), chain.end(), [](const auto& p) { return !p->done && !p->answered; });
  };
  if (waiting()) {
    bool echoed = false;
    bool credit = false;
    {
      // not queued for a credit: a wait given up when the chain's answers come would keep it
      std::lock_guard lk(mu_);
      credit = !failed_ && credits_.try_take(1);
    }
    if (credit) {
      Request echo;
      echo.command = command::Echo;
      wire::encode_echo_request(echo.frame);
      try {
        echoed = (co_await wait(submit(std::move(echo), 1))).status() == wire::status::Success;
      } catch (const Error&) {
        // the connection's own failure reaches the chain's parts too
      }
    }
    std::vector<std::shared_ptr<Pending>> dropped;
    if (echoed) {
      std::lock_guard lk(mu_);
      for (auto& p : chain) {
        if (p->done || p->answered) continue;
        // a late answer still gives back the request's credits
        abandoned_[p->message_id] = p->charge;
        p->unanswered = true;
        dropped.push_back(p);
      }
    }
    for (auto& p : dropped) finish(p, errors::timeout());
  }
  // the chain's answers end the wait, and this with it
  timer.expires_at(Clock::time_point::max());
  co_await timer.async_wait(asio::use_awaitable);
}

void Connection::put_length(std::vector<uint8_t>& frame) {
  // direct TCP transport: a zero byte and a 24-bit length (MS-SMB2 2.1)
  std::size_t len = frame.size() - 4;
  frame[0] = 0;
  frame[1] = static_cast<uint8_t>(len >> 16);
  frame[2] = static_cast<uint8_t>(len >> 8);
  frame[3] = static_cast<uint8_t>(len);
}

void Connection::seal(std::vector<uint8_t>& frame) {
  // under mu_: the nonce sequence is the key's, shared by every sender
  std::span<const uint8_t> parts[] = {std::span<const uint8_t>(frame).subspan(4)};
  const auto nonce = nonces_->next();
  auto sealed = crypto::encrypt_message(sealing_.cipher, sealing_.encryption, nonce, sealing_.session_id, parts);
  frame.resize(4 + sealed.size());
  std::copy(sealed.begin(), sealed.end(), frame.begin() + 4);
}

asio::awaitable<Response> Connection::wait(std::shared_ptr<Pending> p) {
  co_await p->signal.async_receive(asio::use_awaitable);
  std::lock_guard lk(mu_);
  if (p->error) throw *p->error;
  co_return std::move(p->response);
}

asio::awaitable<Response> Connection::call(Request req) {
  uint32_t charge = co_await reserve(req);
  auto p = submit(std::move(req), charge);
  co_return co_await wait(std::move(p));
}

void Connection::finish(const std::shared_ptr<Pending>& p, std::optional<Error> err) {
  {
    std::lock_guard lk(mu_);
    if (p->done) return;
    p->done = true;
    p->receiving = false;
    p->error = std::move(err);
    pending_.erase(p->message_id);
  }
  p->signal.try_send(asio::error_code{}, 0);
}

void Connection::fail(const Error& e) {
  std::vector<std::shared_ptr<Pending>> waiting;
  std::deque<std::shared_ptr<CreditWaiter>> credit_waiters;
  {
    std::lock_guard lk(mu_);
    if (failed_) return;
    failed_ = e;
    for (auto& [id, p] : pending_) {
      // a payload being received into a caller's buffer is finished by the reader, once it
      // has stopped touching that buffer
      if (p->receiving) continue;
      p->done = true;
      p->error = e;
      waiting.push_back(p);
    }
    std::erase_if(pending_, [](const auto& kv) { return kv.second->done; });
    send_queue_.clear();
    credit_waiters = credits_.take_waiters();
    for (auto& w : credit_waiters) static_cast<CreditWait&>(*w).error = e;
  }
  for (auto& p : waiting) p->signal.try_send(asio::error_code{}, 0);
  for (auto& w : credit_waiters) static_cast<CreditWait&>(*w).signal.try_send(asio::error_code{}, 0);
  wake_writer_.try_send(asio::error_code{}, 0);
  auto self = shared_from_this();
  asio::post(strand_, [self] {
    asio::error_code ignored;
    self->socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
    self->socket_.close(ignored);
    self->watchdog_timer_.cancel();
  });
}

void Connection::shutdown() { fail(errors::disconnected()); }

// --- receiving -------------------------------------------------------------------------------

asio::awaitable<void> Connection::read_exact(std::span<uint8_t> into) {
  std::size_t got = std::min(into.size(), rend_ - rpos_);
  std::copy_n(rbuf_.begin() + rpos_, got, into.begin());
  rpos_ += got;
  while (got < into.size()) {
    std::size_t want = into.size() - got;
    if (want >= rbuf_.size() / 2) {
      // large payloads go straight to their destination
      std::size_t n = co_await socket_.async_read_some(asio::buffer(into.data() + got, want), asio::use_awaitable);
      got += n;
    } else {
      std::size_t n = co_await socket_.async_read_some(asio::buffer(rbuf_), asio::use_awaitable);
      rpos_ = 0;
      rend_ = n;
      std::size_t take = std::min(n, want);
      std::copy_n(rbuf_.begin(), take, into.begin() + got);
      rpos_ = take;
      got += take;
    }
    std::lock_guard lk(mu_);
    last_receive_ = Clock::now();
  }
}

asio::awaitable<void> Connection::read_exact(std::span<std::byte> into) {
  co_await read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(into.data()), into.size()));
}

std::optional<Error> Connection::verify(const wire::Header& h, const Pending& p,
                                        std::span<const std::span<const uint8_t>> parts) const {
  if (p.sealed_request && !(h.status == wire::status::Pending && h.is_async())) {
    // a sealed request's answer that arrives in the clear is refused like an unsigned one
    return errors::signing(errors::command_name(h.command), h.message_id, true);
  }
  if (p.skip_verify) return std::nullopt;
  SigningState s;
  {
    std::lock_guard lk(mu_);
    s = signing_;
  }
  bool have_key = !s.key.empty() && s.session_id == p.session_id && p.session_id != 0;
  // MS-SMB2 3.2.5.1.3: with signing required every response but interim ones must be signed.
  bool must = p.require_signed || (p.signed_request && s.sign_requests);
  if (!h.is_signed()) {
    if (must) return errors::signing(errors::command_name(h.command), h.message_id, true);
    return std::nullopt;
  }
  if (!have_key) {
    if (must) return errors::signing(errors::command_name(h.command), h.message_id, false);
    return std::nullopt;
  }
  auto sig = crypto::compute_signature(s.algorithm, s.key, parts);
  if (!crypto::signature_matches(sig, parts[0])) {
    return errors::signing(errors::command_name(h.command), h.message_id, false);
  }
  return std::nullopt;
}

bool Connection::signed_unjoined(std::span<const uint8_t> part) const {
  SigningState s;
  {
    std::lock_guard lk(mu_);
    s = signing_;
  }
  if (s.key.empty() || part.size() < wire::kHeaderSize) return false;
  std::vector<uint8_t> alone(part.begin(), part.end());
  std::fill_n(alone.begin() + wire::kNextCommandOffset, 4, 0);
  // the padding that aligned the next part: up to seven zero bytes
  for (int pad = 0; pad < 8 && alone.size() >= wire::kHeaderSize; ++pad) {
    std::span<const uint8_t> one[] = {alone};
    if (crypto::signature_matches(crypto::compute_signature(s.algorithm, s.key, one), alone)) return true;
    if (alone.back() != 0) break;
    alone.pop_back();
  }
  return false;
}

std::shared_ptr<Connection::Pending> Connection::match(const wire::Header& h, std::size_t plain_length,
                                                       bool* direct) {
  std::shared_ptr<Pending> p;
  const bool interim = h.status == wire::status::Pending && h.is_async();
  std::deque<std::shared_ptr<CreditWaiter>> served;
  *direct = false;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(h.message_id);
    if (it != pending_.end()) {
      p = it->second;
      p->answered = true;
      if (!interim) {
        const auto took = Clock::now() - p->sent_at;
        if (best_round_trip_.count() == 0 || took < best_round_trip_) best_round_trip_ = took;
      }
      served = credits_.settle(interim ? 0 : p->charge, h.credits);
      if (!interim && !p->read_into.empty() && h.command == command::Read && h.status == wire::status::Success &&
          plain_length >= wire::kReadResponseFixed) {
        *direct = true;
        p->receiving = true;
      }
    } else if (auto ab = abandoned_.find(h.message_id); ab != abandoned_.end()) {
      served = credits_.settle(interim ? 0 : ab->second, h.credits);
      if (!interim) abandoned_.erase(ab);
    } else {
      served = credits_.settle(0, h.credits);
    }
  }
  for (auto& w : served) static_cast<CreditWait&>(*w).signal.try_send(asio::error_code{}, 0);
  return p;
}

asio::awaitable<void> Connection::handle_message(std::size_t length) {
  std::vector<uint8_t> msg(wire::kHeaderSize);
  co_await read_exact(std::span<uint8_t>(msg));
  if (std::equal(wire::kTransformId.begin(), wire::kTransformId.end(), msg.begin())) {
    co_await handle_sealed(length, msg);
    co_return;
  }
  if (is_smb1(msg)) throw smb1_answer();
  wire::Header h = wire::decode_header(msg);
  if (!h.is_response()) throw errors::invalid_data("the server sent a request");
  if (h.next_command != 0) {
    msg.resize(length);
    co_await read_exact(std::span<uint8_t>(msg).subspan(wire::kHeaderSize));
    dispatch_compound(msg, false, true);
    co_return;
  }

  const bool interim = h.status == wire::status::Pending && h.is_async();
  bool direct = false;
  std::shared_ptr<Pending> p = match(h, length, &direct);

  if (!direct) {
    msg.resize(length);
    co_await read_exact(std::span<uint8_t>(msg).subspan(wire::kHeaderSize));
    if (!p) {
      if (h.command == command::OplockBreak && h.message_id == wire::kUnsolicitedMessageId) acknowledge_break(msg);
      co_return;  // unknown or abandoned message id
    }
    if (interim) {
      // MS-SMB2 3.2.5.1.5: the final answer follows; the server is alive, so its clock restarts
      // (a sealed request's interim answer counts only when sealed itself)
      std::lock_guard lk(mu_);
      if (p->sealed_request) co_return;
      p->response.header.async_id = h.async_id;
      p->deadline = Clock::now() + p->timeout;
      co_return;
    }
    std::span<const uint8_t> parts[] = {msg};
    auto err = verify(h, *p, parts);
    p->response.header = h;
    p->response.message = std::move(msg);
    finish(p, std::move(err));
    co_return;
  }

  // READ payload straight into the caller's buffer (the reader owns `p` until finish).
  current_ = p;
  msg.resize(wire::kReadResponseFixed);
  co_await read_exact(std::span<uint8_t>(msg).subspan(wire::kHeaderSize));
  std::optional<Error> err;
  wire::ReadResponseLayout layout;
  try {
    layout = wire::decode_read_response_head(msg, length, p->read_into.size());
  } catch (const Error& e) {
    err = e;
  }
  std::vector<uint8_t> tail;
  std::span<std::byte> data;
  if (err) {
    tail.resize(length - wire::kReadResponseFixed);
    co_await read_exact(std::span<uint8_t>(tail));
  } else {
    if (layout.data_length) {
      msg.resize(layout.data_offset);
      co_await read_exact(std::span<uint8_t>(msg).subspan(wire::kReadResponseFixed));
      data = p->read_into.first(layout.data_length);
      co_await read_exact(data);
      tail.resize(length - layout.data_offset - layout.data_length);
    } else {
      tail.resize(length - wire::kReadResponseFixed);
    }
    co_await read_exact(std::span<uint8_t>(tail));
    std::span<const uint8_t> parts[] = {
        msg, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), tail};
    err = verify(h, *p, parts);
  }
  p->response.header = h;
  p->response.message = std::move(msg);
  p->response.data_length = err ? 0 : layout.data_length;
  current_.reset();
  finish(p, std::move(err));
}

void Connection::dispatch_compound(std::span<const uint8_t> msg, bool sealed, bool good) {
  const bool damaged = sealed && !good;
  std::vector<std::span<const uint8_t>> parts;
  std::vector<wire::Header> headers;
  try {
    parts = wire::split_compound(msg);
    for (auto part : parts) {
      headers.push_back(wire::decode_header(part));
      if (!headers.back().is_response()) throw errors::invalid_data("the server sent a request");
    }
  } catch (const Error&) {
    // A chain that does not hold together is taken as the one message its first header starts
    // (the caller decoded that one): a damaged NextCommand then fails that answer's signature or
    // seal like any other damaged byte, and only that answer is refused.
    parts.assign(1, msg);
    headers.assign(1, wire::decode_header(msg));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto part = parts[i];
    const wire::Header& h = headers[i];
    const auto refused = [&] { return errors::signing(errors::command_name(h.command), h.message_id, false); };
    const bool interim = h.status == wire::status::Pending && h.is_async();
    bool direct = false;
    std::shared_ptr<Pending> p = match(h, part.size(), &direct);
    if (direct) {
      // a payload inside a compound is taken from the message like any other answer
      std::lock_guard lk(mu_);
      p->receiving = false;
    }
    if (!p) {
      if (damaged) throw refused();
      if (h.command == command::OplockBreak && h.message_id == wire::kUnsolicitedMessageId) acknowledge_break(part);
      continue;
    }
    if (damaged) {
      if (interim) {
        // the final answer still comes, and gives back the request's credits
        std::lock_guard lk(mu_);
        abandoned_[p->message_id] = p->charge;
      }
      finish(p, refused());
      continue;
    }
    if (interim) {
      // MS-SMB2 3.2.5.1.5: the final answer follows; a sealed request's interim answer counts
      // only when sealed itself
      std::lock_guard lk(mu_);
      if (p->sealed_request && !sealed) continue;
      p->response.header.async_id = h.async_id;
      p->deadline = Clock::now() + p->timeout;
      continue;
    }
    std::optional<Error> err;
    if (!sealed) {
      std::span<const uint8_t> one[] = {part};
      err = verify(h, *p, one);
      if (err && h.next_command != 0 && errors::is_signature_mismatch(*err) && signed_unjoined(part)) {
        std::lock_guard lk(mu_);
        p->signed_unjoined = true;
      }
    }
    p->response.header = h;
    p->response.message.assign(part.begin(), part.end());
    finish(p, std::move(err));
  }
}

// A TRANSFORM_HEADER and the sealed message behind it (MS-SMB2 3.2.5.1.1). The message is decrypted
// as it arrives; a READ's payload is received and decrypted in the caller's buffer, so sealed
// streaming costs no extra copy. Until the tag is checked at the end nothing in it is trusted
// beyond finding its request: a bad tag refuses the answer like a bad signature.
asio::awaitable<void> Connection::handle_sealed(std::size_t length, std::span<const uint8_t> first) {
  constexpr std::size_t kTh = crypto::kTransformHeaderSize;
  if (length < kTh + wire::kHeaderSize) throw errors::invalid_data("encrypted message shorter than its headers");
  std::array<uint8_t, kTh> th;
  std::copy_n(first.begin(), kTh, th.begin());
  const std::size_t plain_length = length - kTh;
  SealingState keys;
  {
    std::lock_guard lk(mu_);
    if (sealing_.decryption.empty() || crypto::transform_session_id(th) != sealing_.session_id)
      throw errors::invalid_data("the server sent an encrypted message for a session without cipher keys");
    keys.cipher = sealing_.cipher;
    keys.decryption = sealing_.decryption;
  }
  // on the heap: the cipher's tables would make a large coroutine frame
  auto unsealer_owner = std::make_unique<crypto::Unsealer>(keys.cipher, keys.decryption, th, plain_length);
  auto& unsealer = *unsealer_owner;
  crypto::wipe(keys.decryption);

  std::vector<uint8_t> msg(wire::kHeaderSize);
  std::copy(first.begin() + kTh, first.end(), msg.begin());
  co_await read_exact(std::span<uint8_t>(msg).subspan(first.size() - kTh));
  unsealer.update(msg);
  std::optional<wire::Header> decoded;
  try {
    decoded = wire::decode_header(msg);
  } catch (const Error&) {
    // garbage after decryption: the tag will say why
  }
  if (!decoded || !decoded->is_response()) {
    msg.resize(plain_length);
    co_await read_exact(std::span<uint8_t>(msg).subspan(wire::kHeaderSize));
    unsealer.update(std::span<uint8_t>(msg).subspan(wire::kHeaderSize));
    if (!unsealer.verify())
      throw errors::signing(errors::command_name(decoded ? decoded->command : 0xFFFF),
                            decoded ? decoded->message_id : 0, false);
    throw errors::invalid_data(decoded ? "the server sent a request" : "encrypted message holds no SMB2 message");
  }
  const wire::Header h = *decoded;
  if (h.next_command != 0) {
    // a compound answer under one transform header: all of it verified before any part is used
    msg.resize(plain_length);
    const auto rest = std::span<uint8_t>(msg).subspan(wire::kHeaderSize);
    co_await read_exact(rest);
    unsealer.update(rest);
    const bool good = unsealer.verify();
    dispatch_compound(msg, true, good);
    if (!good) std::fill(msg.begin(), msg.end(), 0);
    co_return;
  }
  const bool interim = h.status == wire::status::Pending && h.is_async();
  bool direct = false;
  std::shared_ptr<Pending> p = match(h, plain_length, &direct);
  const auto refused = [&] { return errors::signing(errors::command_name(h.command), h.message_id, false); };

  if (!direct) {
    msg.resize(plain_length);
    const auto rest = std::span<uint8_t>(msg).subspan(wire::kHeaderSize);
    co_await read_exact(rest);
    unsealer.update(rest);
    const bool good = unsealer.verify();
    if (!good) std::fill(msg.begin(), msg.end(), 0);
    if (!p) {
      // an answer nobody waits for may be a damaged answer to somebody: end them all
      if (!good) throw refused();
      if (h.command == command::OplockBreak && h.message_id == wire::kUnsolicitedMessageId) acknowledge_break(msg);
      co_return;
    }
    if (interim) {
      if (!good) {
        {
          // the final answer still comes, and gives back the request's credits
          std::lock_guard lk(mu_);
          abandoned_[p->message_id] = p->charge;
        }
        finish(p, refused());
        co_return;
      }
      std::lock_guard lk(mu_);
      p->response.header.async_id = h.async_id;
      p->deadline = Clock::now() + p->timeout;
      co_return;
    }
    p->response.header = h;
    p->response.message = std::move(msg);
    finish(p, good ? std::nullopt : std::optional<Error>(refused()));
    co_return;
  }

  current_ = p;
  msg.resize(wire::kReadResponseFixed);
  {
    const auto fixed = std::span<uint8_t>(msg).subspan(wire::kHeaderSize);
    co_await read_exact(fixed);
    unsealer.update(fixed);
  }
  std::optional<Error> err;
  wire::ReadResponseLayout layout;
  try {
    layout = wire::decode_read_response_head(msg, plain_length, p->read_into.size());
  } catch (const Error& e) {
    err = e;
  }
  std::vector<uint8_t> tail;
  std::span<std::byte> data;
  if (!err && layout.data_length) {
    msg.resize(layout.data_offset);
    const auto pad = std::span<uint8_t>(msg).subspan(wire::kReadResponseFixed);
    co_await read_exact(pad);
    unsealer.update(pad);
    data = p->read_into.first(layout.data_length);
    co_await read_exact(data);
    unsealer.update(std::span<uint8_t>(reinterpret_cast<uint8_t*>(data.data()), data.size()));
    tail.resize(plain_length - layout.data_offset - layout.data_length);
  } else {
    tail.resize(plain_length - wire::kReadResponseFixed);
  }
  co_await read_exact(std::span<uint8_t>(tail));
  unsealer.update(std::span<uint8_t>(tail));
  if (!unsealer.verify()) {
    // unverified plaintext must not reach the caller
    std::fill(data.begin(), data.end(), std::byte{0});
    err = refused();
  }
  p->response.header = h;
  p->response.message = std::move(msg);
  p->response.data_length = err ? 0 : layout.data_length;
  current_.reset();
  finish(p, std::move(err));
}

asio::awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  std::optional<Error> error;
  try {
    for (;;) {
      uint8_t nb[4];
      co_await read_exact(std::span<uint8_t>(nb));
      // direct TCP transport: a zero byte and a 24-bit length (MS-SMB2 2.1)
      if (nb[0] != 0) throw errors::invalid_data("bad transport header");
      std::size_t length = (std::size_t(nb[1]) << 16) | (std::size_t(nb[2]) << 8) | nb[3];
      if (length < wire::kHeaderSize) {
        std::vector<uint8_t> msg(length);
        co_await read_exact(std::span<uint8_t>(msg));
        if (is_smb1(msg)) throw smb1_answer();
        throw errors::invalid_data("message shorter than its header");
      }
      co_await handle_message(length);
    }
  } catch (const Error& e) {
    error = e;
  } catch (const std::system_error& e) {
    error = from_system(e);
  } catch (const std::exception& e) {
    error = errors::invalid_data(e.what());
  }
  fail(*error);
  if (current_) {
    // the payload read stopped: now the caller's buffer is free to go
    std::optional<Error> e;
    {
      std::lock_guard lk(mu_);
      e = failed_;
    }
    current_->receiving = false;
    finish(current_, e);
    current_.reset();
  }
}

// --- sending ---------------------------------------------------------------------------------

asio::awaitable<void> Connection::writer() {
  auto self = shared_from_this();
  for (;;) {
    std::vector<std::pair<std::shared_ptr<Pending>, std::vector<uint8_t>>> batch;
    {
      std::lock_guard lk(mu_);
      if (failed_) co_return;
      batch.swap(send_queue_);
    }
    if (batch.empty()) {
      try {
        co_await wake_writer_.async_receive(asio::use_awaitable);
      } catch (const std::exception&) {
        co_return;
      }
      continue;
    }
    std::vector<asio::const_buffer> bufs;
    bufs.reserve(batch.size());
    for (auto& [p, frame] : batch) bufs.push_back(asio::buffer(frame));
    try {
      co_await asio::async_write(socket_, bufs, asio::use_awaitable);
    } catch (const std::system_error& e) {
      std::string why = e.code().message();
      for (auto& [p, frame] : batch) finish(p, errors::send_lost(errors::command_name(p->command), why));
      fail(from_system(e));
      co_return;
    }
    std::lock_guard lk(mu_);
    for (auto& [p, frame] : batch) p->sent = true;
  }
}

asio::awaitable<void> Connection::watchdog() {
  auto self = shared_from_this();
  auto tick = std::clamp<std::chrono::milliseconds>(timeout() / 10, 20ms, 250ms);
  auto& timer = watchdog_timer_;
  for (;;) {
    {
      // checked on the strand, like the cancel that fail() posts, so no end is missed
      std::lock_guard lk(mu_);
      if (failed_) co_return;
    }
    timer.expires_after(tick);
    try {
      co_await timer.async_wait(asio::use_awaitable);
    } catch (const std::exception&) {
      co_return;
    }
    std::vector<std::shared_ptr<Pending>> expired;
    std::vector<std::shared_ptr<CreditWait>> starved;
    std::optional<Error> fatal;
    {
      std::lock_guard lk(mu_);
      if (failed_) co_return;
      auto now = Clock::now();
      for (auto& [id, p] : pending_) {
        if (now < p->deadline) continue;
        if (!p->sent) {
          // the socket takes nothing: the connection is stuck
          fatal = errors::send_timeout(p->size, errors::command_name(p->command), p->timeout);
          break;
        }
        if (now - last_receive_ >= p->timeout) {
          fatal = errors::server_silent(std::chrono::duration_cast<std::chrono::milliseconds>(now - last_receive_));
          break;
        }
        if (p->receiving) continue;  // its answer is arriving into the caller's buffer right now
        expired.push_back(p);
      }
      if (!fatal) {
        for (auto& p : expired) {
          p->done = true;
          p->error = errors::timeout();
          abandoned_[p->message_id] = p->charge;
          pending_.erase(p->message_id);
        }
        for (auto& w : credits_.waiters()) {
          if (now >= w->deadline) starved.push_back(std::static_pointer_cast<CreditWait>(w));
        }
        for (auto& w : starved) {
          credits_.forget(w);
          w->error = errors::no_credits(w->needed, credits_.available(),
                                        std::chrono::duration_cast<std::chrono::milliseconds>(now - w->since));
        }
      }
    }
    if (fatal) {
      fail(*fatal);
      co_return;
    }
    bool ping = false;
    {
      std::lock_guard lk(mu_);
      auto now = Clock::now();
      ping = keepalive_.count() && session_id_ != 0 && pending_.empty() && now - last_send_ >= keepalive_ &&
             now - last_receive_ >= keepalive_ && credits_.try_take(1);
    }
    if (ping) {
      // nobody waits for the answer: the table matches it, and silence fails the connection
      Request r;
      r.command = command::Echo;
      wire::encode_echo_request(r.frame);
      try {
        submit(std::move(r), 1);
      } catch (const Error&) {
        co_return;
      }
    }
    for (auto& p : expired) p->signal.try_send(asio::error_code{}, 0);
    for (auto& w : starved) w->signal.try_send(asio::error_code{}, 0);
  }
}

}  // namespace vantrel::smb

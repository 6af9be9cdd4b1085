// One connection's life: opening it (every address the name resolves to), its settings, the
// table of requests in flight (settling each with its answer or its failure), and its end.
#include "connection_pending.hpp"

namespace vantrel::smb {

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

bool Connection::failed() const {
  std::lock_guard lk(mu_);
  return failed_.has_value();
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

}  // namespace vantrel::smb

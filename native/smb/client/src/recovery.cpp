// Getting back on a new connection after the old one dropped: a few spaced attempts within the
// client's time-out to connect, negotiate and sign in again (a new session; MS-SMB2 3.2.4.2.3),
// then the trees connected again and the open files reclaimed (MS-SMB2 3.2.4.4). One recovery
// runs at a time; every operation the drop caught waits for it.
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>

#include "client_impl.hpp"
#include "connection_set.hpp"
#include "error_texts.hpp"

namespace vantrel::smb {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

// Pauses before the attempts after the first: quick at first for a blip, then spaced out.
constexpr std::chrono::milliseconds kAttemptPauses[] = {100ms, 400ms, 1000ms};
constexpr std::size_t kMaxAttempts = std::size(kAttemptPauses) + 1;
// Shortest time an attempt is given, so a nearly spent budget still tries once more.
constexpr std::chrono::milliseconds kShortestAttempt = 200ms;

// Failures after which another attempt cannot help (the server refused us, not the network).
bool worth_retrying(const Error& e) {
  return is_connection_loss(e) || e.error_class() == ErrorClass::ConnectFailed;
}

std::chrono::milliseconds since(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t);
}

}  // namespace

struct ClientImpl::Recovery {
  using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;
  uint64_t from = 0;  // the generation being replaced
  bool done = false;
  std::optional<Error> error;
  std::vector<std::shared_ptr<Channel>> waiters;
};

asio::awaitable<void> ClientImpl::recover(uint64_t lost, Error loss) {
  std::shared_ptr<Recovery> mine;
  std::shared_ptr<Recovery::Channel> wait;
  std::shared_ptr<Link> old;
  {
    std::lock_guard lk(mu_);
    if (closed_) throw loss;
    if (link_->generation > lost) co_return;  // someone else already got us a new connection
    if (recovery_ && !recovery_->done) {
      wait = std::make_shared<Recovery::Channel>(link_->conn->executor(), 1);
      recovery_->waiters.push_back(wait);
      mine = recovery_;
    } else {
      recovery_ = mine = std::make_shared<Recovery>();
      mine->from = link_->generation;
      old = link_;
    }
  }
  if (wait) {
    co_await wait->async_receive(asio::use_awaitable);
    std::lock_guard lk(mu_);
    if (mine->error) throw *mine->error;
    co_return;
  }

  // A time-out leaves the old socket open: close it, so its requests end and the server lets go
  // of the opens we are about to reclaim.
  old->conn->fail(loss);
  std::optional<Error> failure;
  try {
    auto fresh = co_await reconnect(loss, old->generation + 1);
    co_await carry_over(fresh);
    std::lock_guard lk(mu_);
    if (closed_) {
      fresh->conn->shutdown();
      failure = loss;
    } else {
      link_ = fresh;
    }
  } catch (const Error& e) {
    failure = e;
  }
  std::vector<std::shared_ptr<Recovery::Channel>> waiters;
  {
    std::lock_guard lk(mu_);
    mine->done = true;
    mine->error = failure;
    waiters.swap(mine->waiters);
  }
  for (auto& w : waiters) w->try_send(asio::error_code{}, 0);
  if (failure) throw *failure;
}

asio::awaitable<std::shared_ptr<Link>> ClientImpl::reconnect(const Error& loss, uint64_t generation) {
  auto ex = link()->conn->executor();
  const auto start = Clock::now();
  const auto budget = config_.timeout;
  std::size_t attempts = 0;
  Error last = loss;
  while (attempts < kMaxAttempts) {
    // the context's owner ended its connections: no attempt can get through, and none waits
    if (ConnectionSet::of(ex).ended()) throw loss;
    if (attempts > 0) {
      auto pause = kAttemptPauses[attempts - 1];
      if (since(start) + pause + kShortestAttempt > budget) break;
      asio::steady_timer timer(ex);
      timer.expires_after(pause);
      co_await timer.async_wait(asio::use_awaitable);
    }
    if (closed_) throw loss;
    ++attempts;
    // every step of the attempt waits at most for what is left of the budget
    auto left = std::max(kShortestAttempt, budget - since(start));
    std::shared_ptr<Connection> conn;
    std::optional<Error> failed;
    try {
      conn = co_await Connection::open(ex, config_.address, left);
      auto link = std::make_shared<Link>();
      link->generation = generation;
      link->info = co_await negotiate(*conn, options_, client_guid_);
      conn->set_timeout(std::max(kShortestAttempt, budget - since(start)));
      co_await sign_in(*conn, link->info, config_);
      conn->set_timeout(config_.timeout);
      link->conn = conn;
      co_return link;
    } catch (const Error& e) {
      failed = e;
    }
    if (conn) conn->shutdown();
    last = *failed;
    if (!worth_retrying(last)) break;
    if (since(start) >= budget) break;
  }
  throw errors::reconnect_failed(attempts, since(start), last.what());
}

asio::awaitable<void> ClientImpl::carry_over(const std::shared_ptr<Link>& link) {
  std::vector<std::shared_ptr<TreeImpl>> trees;
  {
    std::lock_guard lk(mu_);
    std::erase_if(trees_, [](const auto& w) { return w.expired(); });
    for (auto& w : trees_) {
      if (auto t = w.lock(); t && !t->disconnected()) trees.push_back(std::move(t));
    }
  }
  // one tree after another: a handful of requests, and the files of each go in one go
  for (auto& t : trees) co_await t->carry_over(link);
}

asio::awaitable<void> TreeImpl::carry_over(const std::shared_ptr<Link>& link) {
  std::vector<std::shared_ptr<FileImpl>> files;
  {
    std::lock_guard lk(mu_);
    std::erase_if(files_, [](const auto& w) { return w.expired(); });
    for (auto& w : files_) {
      if (auto f = w.lock(); f && !f->closed()) files.push_back(std::move(f));
    }
  }
  if (kind_ == Kind::Namespace) co_return;  // nothing connected, nothing open
  uint32_t id = 0;
  std::optional<Error> failed;
  try {
    if (kind_ == Kind::Helper) {
      id = (co_await client_->helper_tree(link, share_)).tree_id;
    } else {
      wire::TreeConnectResponse answer;
      id = co_await client_->tree_connect(link, share_, &answer);
      dfs_ = answer.is_dfs();
    }
  } catch (const Error& e) {
    if (is_connection_loss(e)) throw;  // the new connection dropped too: the recovery failed
    failed = e;
  }
  if (failed) {
    // the share is not there now: a later use connects it again; its files cannot come along
    for (auto& f : files) f->lost(link->generation, *failed);
    co_return;
  }
  {
    std::lock_guard lk(mu_);
    tree_id_ = id;
    generation_ = link->generation;
  }
  for (auto& f : files) co_await f->carry_over(link, id);
}

}  // namespace vantrel::smb

/*
 * Keeps weak pointers to the connections of one execution context, as an asio service created on
 * first use, so that end_all() can shut down those still alive and add() can refuse later ones.
 */
#include "connection_set.hpp"

#include <asio/execution/context.hpp>
#include <asio/query.hpp>

#include "connection.hpp"

namespace vantrel::smb {

asio::execution_context::id ConnectionSet::id;

ConnectionSet& ConnectionSet::of(const asio::any_io_executor& ex) {
  return asio::use_service<ConnectionSet>(asio::query(ex, asio::execution::context));
}

bool ConnectionSet::add(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lk(m_);
  if (ended_) return false;
  // a process makes few connections, but a long-lived one keeps reconnecting
  if (conns_.size() >= 16 && conns_.size() == conns_.capacity()) {
    // Runs only when push_back would have to grow the vector.
    std::erase_if(conns_, [](const auto& w) { return w.expired(); });
  }
  conns_.push_back(conn);
  return true;
}

void ConnectionSet::end_all() {
  std::vector<std::weak_ptr<Connection>> conns;
  {
    std::lock_guard lk(m_);
    ended_ = true;
    // Taken out under the lock, so that shutdown() runs without m_ held.
    conns.swap(conns_);
  }
  for (auto& w : conns) {
    if (auto conn = w.lock()) conn->shutdown();
  }
}

bool ConnectionSet::ended() const {
  std::lock_guard lk(m_);
  return ended_;
}

}  // namespace vantrel::smb

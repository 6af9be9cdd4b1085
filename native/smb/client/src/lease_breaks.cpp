// Lease breaks on one connection (MS-SMB2 3.2.5.19.2): who is told, and the acknowledgement that
// the server accepts.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "connection.hpp"
#include "error_texts.hpp"
#include "wire/create.hpp"

namespace vantrel::smb {

void Connection::watch_lease(const wire::Guid& key, uint32_t tree_id, LeaseBreakHandler on_break) {
  std::lock_guard lk(mu_);
  leases_[key] = LeaseWatch{tree_id, std::move(on_break)};
}

void Connection::forget_lease(const wire::Guid& key) {
  std::lock_guard lk(mu_);
  leases_.erase(key);
}

Connection::LeaseAcks Connection::lease_acks() const {
  std::lock_guard lk(mu_);
  return lease_acks_;
}

void Connection::acknowledge_break(std::span<const uint8_t> msg) {
  // Only leases are asked for, never oplocks. Unsolicited breaks carry no signature to check
  // (MS-SMB2 3.2.5.1.3).
  auto b = wire::decode_lease_break(msg);
  if (!b) return;
  LeaseBreakHandler on_break;
  uint32_t tree_id = 0;
  {
    std::lock_guard lk(mu_);
    if (auto it = leases_.find(b->lease_key); it != leases_.end()) {
      on_break = it->second.on_break;
      tree_id = it->second.tree_id;
    }
  }
  // first what was cached under the old state goes, then the answer: with it the server lets the
  // other client's open or write go on
  if (on_break) on_break(b->new_state);
  // a break that wants an answer gets one at once with the state the server offers: nothing
  // cached has to be written back first
  if (!(b->flags & wire::lease::BreakAckRequired)) return;
  {
    std::lock_guard lk(mu_);
    if (failed_ || !credits_.try_take(1)) return;  // without a credit the server times the break out
  }
  Request r;
  r.command = command::OplockBreak;
  r.tree_id = tree_id;
  wire::encode_lease_break_ack(b->lease_key, b->new_state, r.frame);
  std::shared_ptr<Pending> p;
  try {
    p = submit(std::move(r), 1);
  } catch (const Error&) {
    return;  // the connection is going away; the break goes with it
  }
  asio::co_spawn(strand_, [self = shared_from_this(), p]() { return self->count_ack(p); }, asio::detached);
}

asio::awaitable<void> Connection::count_ack(std::shared_ptr<Pending> p) {
  bool accepted = false;
  try {
    accepted = (co_await wait(std::move(p))).status() == wire::status::Success;
  } catch (const Error&) {
    // lost with the connection, or timed out
  }
  std::lock_guard lk(mu_);
  ++(accepted ? lease_acks_.accepted : lease_acks_.refused);
}

}  // namespace vantrel::smb

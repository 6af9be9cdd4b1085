// The credit window of one connection (MS-SMB2 3.2.4.1.5, 3.2.5.1.4): what the server granted and
// has not yet been spent. Requests wait here, first come first served, for the credits they cost;
// responses put credits back. Not locked: the connection calls it under its own lock.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

namespace vantrel::smb {

struct CreditWaiter {
  uint32_t needed = 0;
  std::chrono::steady_clock::time_point since;
  std::chrono::steady_clock::time_point deadline;
  bool granted = false;
  bool expired = false;
};

class CreditWindow {
 public:
  // Credits the server has granted that no request holds.
  uint32_t available() const { return available_; }
  // Credits held by requests in flight; they come back with the responses.
  uint32_t outstanding() const { return outstanding_; }
  // All the credits the client may count on: no request can ever be granted more than this.
  uint32_t total() const { return available_ + outstanding_; }

  // Takes `n` at once when nobody waits ahead; otherwise the caller queues.
  bool try_take(uint32_t n);
  void enqueue(const std::shared_ptr<CreditWaiter>& w) { waiters_.push_back(w); }
  void forget(const std::shared_ptr<CreditWaiter>& w);

  // A response arrived for a request that held `charge`, granting `granted`. Returns the waiters
  // now served, in order.
  std::deque<std::shared_ptr<CreditWaiter>> settle(uint32_t charge, uint32_t granted);
  // A request took its credits but never went out (or its answer will never be matched).
  void release(uint32_t charge) { settle(charge, 0); }
  void grant(uint32_t n);  // credits granted without a matching request (the first negotiate)

  const std::deque<std::shared_ptr<CreditWaiter>>& waiters() const { return waiters_; }
  std::deque<std::shared_ptr<CreditWaiter>> take_waiters();

 private:
  std::deque<std::shared_ptr<CreditWaiter>> serve();

  uint32_t available_ = 0;
  uint32_t outstanding_ = 0;
  std::deque<std::shared_ptr<CreditWaiter>> waiters_;
};

}  // namespace vantrel::smb

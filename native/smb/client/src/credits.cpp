/*
 * Moves credits between an available and an outstanding count: a response drops its charge from
 * the second, adds its grant to the first, then serves the queue from the front.
 */
#include "credits.hpp"

#include <algorithm>

namespace vantrel::smb {

bool CreditWindow::try_take(uint32_t n) {
  if (!waiters_.empty() || available_ < n) return false;
  available_ -= n;
  outstanding_ += n;
  return true;
}

void CreditWindow::forget(const std::shared_ptr<CreditWaiter>& w) {
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

std::deque<std::shared_ptr<CreditWaiter>> CreditWindow::settle(uint32_t charge, uint32_t granted) {
  // Clamped so that a charge above the held count leaves zero instead of wrapping around.
  outstanding_ -= std::min(outstanding_, charge);
  // cap what we count so a lying server can't overflow the counter
  available_ = static_cast<uint32_t>(std::min<uint64_t>(uint64_t(available_) + granted, 1u << 20));
  return serve();
}

void CreditWindow::grant(uint32_t n) { settle(0, n); }

std::deque<std::shared_ptr<CreditWaiter>> CreditWindow::serve() {
  std::deque<std::shared_ptr<CreditWaiter>> served;
  // Stops at the first waiter that does not fit, so small requests cannot starve a large one: with
  // 5 available and 8, 1 queued, neither is served.
  while (!waiters_.empty() && waiters_.front()->needed <= available_) {
    auto w = waiters_.front();
    waiters_.pop_front();
    available_ -= w->needed;
    outstanding_ += w->needed;
    w->granted = true;
    served.push_back(std::move(w));
  }
  return served;
}

std::deque<std::shared_ptr<CreditWaiter>> CreditWindow::take_waiters() {
  std::deque<std::shared_ptr<CreditWaiter>> all;
  // The waiters leave with `granted` unchanged and no credits moved.
  all.swap(waiters_);
  return all;
}

}  // namespace vantrel::smb

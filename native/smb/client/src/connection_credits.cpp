// Credits (MS-SMB2 3.2.4.1.5, 3.2.5.1.4): what each request costs, waiting for the server to
// grant them, and how many more each request asks for.
#include "connection_pending.hpp"

namespace vantrel::smb {

uint32_t Connection::credit_total() const {
  std::lock_guard lk(mu_);
  return credits_.total();
}

uint32_t Connection::credits_available() const {
  std::lock_guard lk(mu_);
  return credits_.available();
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

uint32_t Connection::extra_credits() const {
  // Ask for enough to keep a window of requests in flight; the server caps the grant.
  const uint32_t target = multi_credit_ ? 1024 : 128;
  return credits_.total() < target ? std::min<uint32_t>(target - credits_.total(), 256) : 0;
}

}  // namespace vantrel::smb

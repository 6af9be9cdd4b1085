// Time-outs and keep-alive: requests that waited too long, a server that went silent, credits
// that never came, and the ECHO that keeps an idle connection open (MS-SMB2 3.2.4.17).
#include "connection_pending.hpp"

namespace vantrel::smb {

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

// Compound requests (MS-SMB2 3.2.4.1.4) on the wire: sending a chain in one frame, waiting for
// each part's answer (and giving up on parts a server drops), and handing out the parts of a
// compound answer. What the client does with a chain a server mishandles is in chain.cpp.
#include "connection_pending.hpp"

namespace vantrel::smb {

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
      sign(std::span<uint8_t>(frame).subspan(starts[i], end - starts[i]));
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

}  // namespace vantrel::smb

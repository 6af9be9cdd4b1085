// Receiving: the reader that takes frames off the socket, finds the request each answer belongs
// to, and receives a READ's payload straight into the caller's buffer.
#include "connection_pending.hpp"

namespace vantrel::smb {

namespace {

// An SMB1 header (MS-SMB 2.2.3.1): what a server that knows no SMB2 answers.
bool is_smb1(std::span<const uint8_t> msg) {
  // The size test comes first because reader() also passes messages shorter than an SMB2 header,
  // even empty ones.
  return msg.size() >= 4 && msg[0] == 0xFF && msg[1] == 'S' && msg[2] == 'M' && msg[3] == 'B';
}

Error smb1_answer() { return errors::speaks_only_smb1(errors::invalid_data("the server answered in SMB1")); }

}  // namespace

// Uses up the bytes left between rpos_ and rend_ before touching the socket, which keeps the
// stream in order. The loop therefore starts only once the buffer is empty, and may refill it.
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
      // This may bring in part of the next frames as well. With want 4 and n 100, rpos_ becomes 4
      // and the other 96 bytes wait for the next call.
      std::size_t n = co_await socket_.async_read_some(asio::buffer(rbuf_), asio::use_awaitable);
      rpos_ = 0;
      rend_ = n;
      std::size_t take = std::min(n, want);
      std::copy_n(rbuf_.begin(), take, into.begin() + got);
      rpos_ = take;
      got += take;
    }
    // Updated after each partial read, so the watchdog does not take a slow but moving transfer
    // for a silent server.
    std::lock_guard lk(mu_);
    last_receive_ = Clock::now();
  }
}

asio::awaitable<void> Connection::read_exact(std::span<std::byte> into) {
  co_await read_exact(std::span<uint8_t>(reinterpret_cast<uint8_t*>(into.data()), into.size()));
}

// Finds the request by message id, settles credits and decides whether a READ payload can skip the
// message buffer. The grant counts even when the id is unknown and null is returned.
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
      // An interim answer settles a charge of 0, because the request holds its credits until the
      // final answer; what the server grants with it counts at once.
      served = credits_.settle(interim ? 0 : p->charge, h.credits);
      if (!interim && !p->read_into.empty() && h.command == command::Read && h.status == wire::status::Success &&
          plain_length >= wire::kReadResponseFixed) {
        *direct = true;
        // Set under the same lock as the lookup: the watchdog either dropped the request before,
        // and it is not found here, or sees this flag and leaves the caller's buffer in use.
        p->receiving = true;
      }
    } else if (auto ab = abandoned_.find(h.message_id); ab != abandoned_.end()) {
      // The watchdog gave up on this request but kept its charge, so a late final answer still
      // returns the credits.
      served = credits_.settle(interim ? 0 : ab->second, h.credits);
      if (!interim) abandoned_.erase(ab);
    } else {
      served = credits_.settle(0, h.credits);
    }
  }
  // The waiters are woken after the lock is released, since take_credits() locks mu_ again when it
  // resumes. The cast holds because take_credits() queues CreditWait objects.
  for (auto& w : served) static_cast<CreditWait&>(*w).signal.try_send(asio::error_code{}, 0);
  return p;
}

// Reads only the header first, because it decides where the rest goes: unsealing, a compound
// split, a plain message or the caller's buffer. `length` includes the header.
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
    // The body is read even if nobody waits for it; otherwise the next frame's length would be
    // read from the middle of this one.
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
    // `parts` points into msg, so verification has to come before the move below.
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
    // The message length and buffer size go in because the code below subtracts the layout from
    // the one and takes a span of the other.
    layout = wire::decode_read_response_head(msg, length, p->read_into.size());
  } catch (const Error& e) {
    err = e;
  }
  std::vector<uint8_t> tail;
  std::span<std::byte> data;
  if (err) {
    // Drains the rest of the message so the next frame starts in the right place; only this
    // request fails.
    tail.resize(length - wire::kReadResponseFixed);
    co_await read_exact(std::span<uint8_t>(tail));
  } else {
    if (layout.data_length) {
      msg.resize(layout.data_offset);
      co_await read_exact(std::span<uint8_t>(msg).subspan(wire::kReadResponseFixed));
      data = p->read_into.first(layout.data_length);
      co_await read_exact(data);
      // What follows the payload is kept for verify(). A message of 1000 bytes with 900 of data at
      // offset 80 leaves a tail of 20.
      tail.resize(length - layout.data_offset - layout.data_length);
    } else {
      tail.resize(length - wire::kReadResponseFixed);
    }
    co_await read_exact(std::span<uint8_t>(tail));
    // The three pieces in wire order make up the whole message, so the payload need not be copied
    // to be verified.
    std::span<const uint8_t> parts[] = {
        msg, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()), tail};
    err = verify(h, *p, parts);
  }
  p->response.header = h;
  p->response.message = std::move(msg);
  // After an error the length is 0, so bytes already written to the caller's buffer do not count
  // as data.
  p->response.data_length = err ? 0 : layout.data_length;
  // Cleared before finish(), or a later socket failure would make reader() finish this request
  // again.
  current_.reset();
  finish(p, std::move(err));
}

// Runs until something throws; each way out ends in fail(). `self` keeps the connection alive
// while the coroutine is suspended.
asio::awaitable<void> Connection::reader() {
  auto self = shared_from_this();
  std::optional<Error> error;
  try {
    for (;;) {
      uint8_t nb[4];
      co_await read_exact(std::span<uint8_t>(nb));
      // direct TCP transport: a zero byte and a 24-bit length (MS-SMB2 2.1)
      if (nb[0] != 0) throw errors::invalid_data("bad transport header");
      // The bytes 00 01 02 03 give 65536 + 512 + 3 = 66051.
      std::size_t length = (std::size_t(nb[1]) << 16) | (std::size_t(nb[2]) << 8) | nb[3];
      // An SMB1 answer can be shorter than an SMB2 header, so the bytes are read and checked
      // before the general error is thrown.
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

}  // namespace vantrel::smb

#include <deque>

#include "client_impl.hpp"
#include "error_texts.hpp"
#include "wire/read.hpp"

namespace vantrel::smb {

asio::awaitable<std::size_t> FileImpl::read(uint64_t offset, std::span<std::byte> into) {
  if (into.empty()) co_return 0;
  ClientImpl& client = tree_->client();
  Connection& conn = client.conn();
  const std::size_t total = into.size();
  const uint32_t chunk = client.read_chunk();
  const uint32_t window = std::max<uint32_t>(1, client.options().read_window);
  const bool multi = client.info().multi_credit;

  struct Slot {
    std::size_t at;  // position in `into`
    std::size_t length;
    std::shared_ptr<Connection::Pending> pending;
  };
  std::deque<Slot> in_flight;
  std::size_t next = 0;
  std::size_t got = total;
  bool ended = false;
  std::exception_ptr failure;

  // Requests go out in file order, several at once within the credits; answers are taken in the
  // same order, so the first short answer marks the end of the file.
  while (true) {
    while (next < total && !ended && !failure && in_flight.size() < window) {
      std::size_t len = std::min<std::size_t>(chunk, total - next);
      if (multi) {
        // never ask for more credits than the server has ever granted, or the request waits forever
        uint64_t cap = uint64_t(std::max<uint32_t>(1, conn.credit_total())) * 65536;
        len = std::min<std::size_t>(len, cap);
        uint32_t charge = Connection::charge_for(len);
        // with answers due, take them before queueing for credits they would give back
        if (!in_flight.empty() && conn.credits_available() < charge) break;
      } else if (!in_flight.empty() && conn.credits_available() < 1) {
        break;
      }
      Request r;
      r.command = command::Read;
      r.tree_id = tree_->tree_id();
      wire::ReadRequest rr;
      rr.file_id = info_.file_id;
      rr.offset = offset + next;
      rr.length = static_cast<uint32_t>(len);
      wire::encode_read_request(rr, r.frame);
      r.expected_response = static_cast<uint32_t>(len);
      r.read_into = into.subspan(next, len);
      try {
        uint32_t charge = co_await conn.reserve(r);
        in_flight.push_back({next, len, conn.submit(std::move(r), charge)});
      } catch (...) {
        failure = std::current_exception();
        break;
      }
      next += len;
    }
    if (in_flight.empty()) break;
    Slot slot = std::move(in_flight.front());
    in_flight.pop_front();
    Response resp;
    try {
      resp = co_await conn.wait(slot.pending);
    } catch (...) {
      if (!failure) failure = std::current_exception();
      continue;  // the others still write into `into`: wait for every one of them
    }
    if (ended || failure) continue;
    uint32_t st = resp.status();
    if (st == wire::status::Success) {
      if (resp.data_length < slot.length) {
        got = slot.at + resp.data_length;
        ended = true;
      }
    } else if (st == wire::status::EndOfFile) {
      got = slot.at;
      ended = true;
    } else {
      failure = std::make_exception_ptr(errors::protocol(st, command::Read));
    }
  }
  if (failure) std::rethrow_exception(failure);
  co_return got;
}

asio::awaitable<void> FileImpl::close() {
  if (closed_.exchange(true)) co_return;
  co_await tree_->client().close_file(tree_->tree_id(), info_.file_id);
}

}  // namespace vantrel::smb

// What the files of Connection share and nobody else sees: a request in flight and a wait for
// credits.
#pragma once

#include <algorithm>
#include <atomic>
#include <charconv>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "connection.hpp"
#include "connection_set.hpp"
#include "crypto/hash.hpp"
#include "error_texts.hpp"
#include "wire/bytes.hpp"
#include "wire/compound.hpp"
#include "wire/create.hpp"
#include "wire/ioctl.hpp"
#include "wire/read.hpp"

namespace vantrel::smb {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Channel = asio::experimental::concurrent_channel<void(asio::error_code, int)>;

struct Connection::Pending {
  explicit Pending(const asio::any_io_executor& ex) : signal(ex, 1) {}
  uint64_t message_id = 0;
  uint64_t session_id = 0;  // the request's: answers are checked against it (MS-SMB2 3.2.5.1.3)
  uint16_t command = 0;
  uint32_t charge = 0;
  std::size_t size = 0;
  std::span<std::byte> read_into;
  bool signed_request = false;
  bool sealed_request = false;  // its answer must come sealed too
  bool require_signed = false;
  bool skip_verify = false;
  bool sent = false;
  bool answered = false;  // an answer, interim or final, has come
  bool unanswered = false;  // given up on: its chain's later ECHO was answered, it never was
  bool signed_unjoined = false;  // see ChainAnswer
  Clock::time_point sent_at;
  bool receiving = false;
  bool done = false;
  std::chrono::milliseconds timeout{};
  Clock::time_point deadline;
  Response response;
  std::optional<Error> error;
  Channel signal;
};

struct Connection::CreditWait : CreditWaiter {
  explicit CreditWait(const asio::any_io_executor& ex) : signal(ex, 1) {}
  std::optional<Error> error;
  Channel signal;
};

// A socket's failure as the client reports it: the link gone, or the system's own error.
inline Error from_system(const std::system_error& e) {
  auto ec = e.code();
  if (ec == asio::error::eof || ec == asio::error::connection_reset || ec == asio::error::broken_pipe ||
      ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
    return errors::disconnected();
  return errors::io(ec);
}

}  // namespace vantrel::smb

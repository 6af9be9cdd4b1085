// run_client_task: runs one piece of SMB work as a task of its own and waits for it. The work's
// value or addon error passes through; any other ending (a crash inside the work) becomes
// other|the SMB client stopped unexpectedly. Locks the work holds are RAII guards inside it, so
// they are released however it ends.
#pragma once

#include <exception>
#include <utility>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "errors.hpp"

namespace vantrel::smb_addon {

inline SmbError client_stopped_error() {
  return smb_error(kind::other, detail_text::client_stopped);
}

// `work` is a callable returning asio::awaitable<T>.
template <class Work>
auto run_client_task(Work work) -> decltype(work()) {
  auto ex = co_await asio::this_coro::executor;
  try {
    co_return co_await asio::co_spawn(ex, std::move(work), asio::use_awaitable);
  } catch (const SmbError&) {
    throw;
  } catch (const smb::Error& e) {
    // Call sites map client failures themselves; this keeps any that slipped through in shape.
    throw map_client_error(e);
  } catch (...) {
    throw client_stopped_error();
  }
}

}  // namespace vantrel::smb_addon

/*
 * Pins how failures are reported as a kind and a detail: the message format, the mapping of client
 * errors by class or by protocol status, and what run_client_task does with values and exceptions.
 * The coroutine cases go through run, which drives an io_context on the calling thread and hands
 * back the result, and failure_of, which turns an SmbError into its message for comparison.
 */
#include "errors.hpp"

#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "async_locks.hpp"
#include "client_task.hpp"

namespace vantrel::smb_addon {
namespace {

using smb::ErrorClass;

TEST(SmbError, MessageIsKindBarDetailUnescaped) {
  auto e = smb_error("invalid", "bad range");
  EXPECT_EQ(e.message(), "invalid|bad range");
  // Only the first bar separates, so "other|a|b|c" has the kind "other" and everything after it is
  // the detail.
  auto piped = smb_error("other", "a|b|c");
  EXPECT_EQ(piped.message(), "other|a|b|c");
  EXPECT_EQ(piped.kind(), "other");
  EXPECT_EQ(piped.detail(), "a|b|c");
}

// ErrorClass::Protocol has no row here, since its kind depends on the status it carries;
// NtStatusTable covers it.
TEST(MapClientError, ClassTable) {
  struct Case {
    ErrorClass cls;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {ErrorClass::StreamKept, "other"},
      {ErrorClass::NoStreams, "other"},
      {ErrorClass::InvalidData, "other"},
      {ErrorClass::Auth, "auth"},
      {ErrorClass::Signing, "signing"},
      {ErrorClass::GuestRefused, "guest-refused"},
      {ErrorClass::EncryptionServer, "encryption"},
      {ErrorClass::EncryptionClient, "encryption"},
      {ErrorClass::NegotiationUnconfirmed, "signing"},
      {ErrorClass::Io, "unreachable"},
      {ErrorClass::Timeout, "unreachable"},
      {ErrorClass::ConnectFailed, "unreachable"},
      {ErrorClass::Disconnected, "unreachable"},
      {ErrorClass::ReconnectFailed, "unreachable"},
      {ErrorClass::DurableReclaim, "unreachable"},
      {ErrorClass::FileChanged, "other"},
      {ErrorClass::UploadResume, "other"},
      {ErrorClass::StaleHandle, "unreachable"},
      {ErrorClass::DfsReferralRequired, "other"},
      {ErrorClass::DfsNamespaceUnreachable, "unreachable"},
      {ErrorClass::DfsLinkUnreachable, "other"},
      {ErrorClass::DfsOtherServer, "other"},
      {ErrorClass::DfsHopLimit, "not-found"},
      {ErrorClass::ClusterMoved, "other"},
      {ErrorClass::Cancelled, "other"},
      {ErrorClass::SessionExpired, "unreachable"},
      {ErrorClass::SingleReadTooSmall, "other"},
      {ErrorClass::NoCredits, "unreachable"},
      {ErrorClass::SendTimeout, "unreachable"},
      {ErrorClass::SendLost, "unreachable"},
      {ErrorClass::ServerSilent, "unreachable"},
  };
  for (const auto& c : cases) {
    // The bar in the text shows that the mapping carries the detail over whole rather than
    // splitting it.
    const std::string text = "display text | with bar";
    auto mapped = map_client_error(smb::Error(c.cls, text));
    // The class number is printed because all rows share one test and the line alone would not
    // tell which failed.
    EXPECT_EQ(mapped.kind(), c.kind) << static_cast<int>(c.cls);
    EXPECT_EQ(mapped.detail(), text);
  }
}

// Statuses outside the table fall back to "other", as the last two rows check. The detail stays
// the client's text and does not gain the status number.
TEST(MapClientError, NtStatusTable) {
  struct Case {
    uint32_t status;
    std::string_view kind;
  };
  const std::vector<Case> cases = {
      {0xC000000F, "not-found"},        {0xC0000022, "access"},
      {0xC0000034, "not-found"},        {0xC000003A, "not-found"},
      {0xC000006D, "auth"},             {0xC000006E, "auth"},
      {0xC000006F, "auth"},             {0xC0000070, "auth"},
      {0xC0000071, "auth"},             {0xC0000072, "auth"},
      {0xC00000C9, "unreachable"},      {0xC00000CC, "not-found"},
      {0xC0000103, "not-a-directory"},  {0xC0000193, "auth"},
      {0xC0000203, "unreachable"},      {0xC0000224, "auth"},
      {0xC0000234, "auth"},             {0xC000035C, "unreachable"},
      {0xC0000043, "other"},  // STATUS_SHARING_VIOLATION is not in the table
      {0xC0000001, "other"},
  };
  for (const auto& c : cases) {
    smb::Error e(ErrorClass::Protocol, "Protocol error: X during Create", c.status);
    auto mapped = map_client_error(e);
    EXPECT_EQ(mapped.kind(), c.kind) << std::hex << c.status;
    EXPECT_EQ(mapped.message(), std::string(c.kind) + "|Protocol error: X during Create");
  }
  // A protocol failure that carries no status cannot be sorted.
  EXPECT_EQ(map_client_error(smb::Error(ErrorClass::Protocol, "p")).kind(), "other");
}

// Runs the coroutine to its end and returns its value, or rethrows what it threw, through the
// future. ctx.run() must come before get(), which would otherwise block the only thread that can
// do the work.
template <class T>
T run(asio::io_context& ctx, asio::awaitable<T> a) {
  auto fut = asio::co_spawn(ctx, std::move(a), asio::use_future);
  ctx.run();
  // A context that ran out of work stays stopped; without this, a second run on the same ctx would
  // return at once and get() would wait forever.
  ctx.restart();
  return fut.get();
}

asio::awaitable<int> value_work() { co_return 42; }
asio::awaitable<int> addon_error_work() {
  throw smb_error("access", "nope");
  // Never reached, but it makes the function a coroutine, so the throw happens when the task is
  // awaited and not when the function is called.
  co_return 0;
}
asio::awaitable<int> client_error_work() {
  throw smb::Error(ErrorClass::Disconnected, "Disconnected from server");
  co_return 0;
}
asio::awaitable<int> crashing_work() {
  throw std::runtime_error("panic for test");
  co_return 0;
}

// Catches SmbError alone: an exception that run_client_task failed to convert escapes and fails
// the test. "no failure" matches none of the expected messages.
std::string failure_of(asio::io_context& ctx, asio::awaitable<int> (*work)()) {
  try {
    run(ctx, run_client_task(work));
  } catch (const SmbError& e) {
    return e.message();
  }
  return "no failure";
}

TEST(RunClientTask, PassesValuesAndAddonErrorsThrough) {
  asio::io_context ctx;
  EXPECT_EQ(run(ctx, run_client_task(value_work)), 42);
  EXPECT_EQ(failure_of(ctx, addon_error_work), "access|nope");
  EXPECT_EQ(failure_of(ctx, client_error_work), "unreachable|Disconnected from server");
}

TEST(RunClientTask, CrashBecomesStoppedUnexpectedly) {
  asio::io_context ctx;
  // The exception's own text, "panic for test", does not appear in the message.
  EXPECT_EQ(failure_of(ctx, crashing_work), "other|the SMB client stopped unexpectedly");
}

// Throws while g is alive, so only the unwinding of the coroutine frame can release the mutex. m
// is held by reference and must outlive the task.
asio::awaitable<void> crash_holding(AsyncMutex& m) {
  auto g = co_await m.lock();
  throw std::runtime_error("panic for test");
}
asio::awaitable<int> lock_again(AsyncMutex& m) {
  auto g = co_await m.lock();
  co_return 7;
}

TEST(RunClientTask, CrashReleasesTheLockItHeld) {
  asio::io_context ctx;
  AsyncMutex m;
  EXPECT_THROW(run(ctx, run_client_task([&m] { return crash_holding(m); })), SmbError);
  // Uses the same mutex after the crash: 7 comes back only if the first task's guard let go of it.
  EXPECT_EQ(run(ctx, run_client_task([&m] { return lock_again(m); })), 7);
}

}  // namespace
}  // namespace vantrel::smb_addon

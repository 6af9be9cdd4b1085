// The read-ahead against a file handle of our own whose reads take a set time: the bytes a host
// gets in order, after jumps and with odd sizes, the memory bounds, what a jump stops, where a
// failed fetch is reported, and the drain before a close.
#include "read_ahead.hpp"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

namespace vantrel::smb_addon {
namespace {

using namespace std::chrono_literals;

// The file's byte `i` as its `version`th rewrite left it.
std::byte file_byte(uint64_t i, int version = 0) { return static_cast<std::byte>((i * 7 + 3 + version * 101) & 0xff); }

// A handle whose every read takes `latency`, fills the pattern and stops at the end of the file;
// reads that touch [fail_from, fail_to) fail as a dropped connection does. Its lease lets it cache
// what it reads until a rewrite by another client breaks it.
class TimedFile final : public smb::File {
 public:
  TimedFile(asio::any_io_executor ex, uint64_t size, std::chrono::microseconds latency)
      : ex_(std::move(ex)), size_(size), latency_(latency) {}

  uint64_t size() const override { return size_; }
  uint64_t last_write_time() const override { return 0; }
  asio::awaitable<std::size_t> read(uint64_t offset, std::span<std::byte> into) override {
    {
      std::lock_guard lk(m_);
      requests.push_back({offset, into.size()});
      max_running = std::max(max_running, ++running);
    }
    asio::steady_timer t(ex_, latency_);
    co_await t.async_wait(asio::use_awaitable);
    std::lock_guard lk(m_);
    --running;
    if (offset < fail_to && offset + into.size() > fail_from) {
      throw smb::Error(smb::ErrorClass::Disconnected, "Disconnected from server");
    }
    const std::size_t n = offset >= size_ ? 0 : static_cast<std::size_t>(std::min<uint64_t>(into.size(), size_ - offset));
    for (std::size_t i = 0; i < n; ++i) into[i] = file_byte(offset + i, version_);
    co_return n;
  }
  asio::awaitable<void> close() override { co_return; }
  bool usable() const override { return true; }
  Caching caching() const override {
    std::lock_guard lk(m_);
    return caching_;
  }
  // Another client rewrites the file: the lease breaks first, to read caching or to nothing.
  void rewrite(bool keep_read) {
    std::lock_guard lk(m_);
    caching_.read = keep_read;
    ++caching_.breaks;
    ++version_;
  }
  void lease(bool read) {
    std::lock_guard lk(m_);
    caching_.read = read;
  }

  struct Request {
    uint64_t offset;
    std::size_t length;
  };
  std::size_t request_count() {
    std::lock_guard lk(m_);
    return requests.size();
  }
  std::vector<Request> requests_since(std::size_t from) {
    std::lock_guard lk(m_);
    return {requests.begin() + static_cast<std::ptrdiff_t>(from), requests.end()};
  }
  int in_flight() {
    std::lock_guard lk(m_);
    return running;
  }
  void fail(uint64_t from, uint64_t to) {
    std::lock_guard lk(m_);
    fail_from = from;
    fail_to = to;
  }

  std::vector<Request> requests;
  int running = 0;
  int max_running = 0;

 private:
  mutable std::mutex m_;
  asio::any_io_executor ex_;
  uint64_t size_;
  Caching caching_{true, 0};
  int version_ = 0;
  std::chrono::microseconds latency_;
  uint64_t fail_from = 0;
  uint64_t fail_to = 0;
};

// One reader as the addon drives it: the read-ahead first, the server when it has nothing.
struct Reader {
  Reader(asio::any_io_executor ex, uint64_t size, std::chrono::microseconds latency,
         std::shared_ptr<AheadBudget> budget = std::make_shared<AheadBudget>())
      : file(std::make_shared<TimedFile>(ex, size, latency)), ahead(std::make_shared<ReadAhead>(ex, size, budget)) {}

  asio::awaitable<std::vector<std::byte>> read(uint64_t offset, std::size_t length) {
    const std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length, file->size() - offset));
    std::vector<std::byte> out(want);
    const ReadAhead::HostRead under_way(ahead, want);
    if (auto got = co_await ahead->take(file, offset, want, buffers)) {
      std::memcpy(out.data(), got->block.data(), got->size);
      out.resize(got->size);
      co_return out;
    }
    out.resize(co_await file->read(offset, out));
    ahead->resume(file);
    co_return out;
  }

  std::shared_ptr<TimedFile> file;
  std::shared_ptr<ReadAhead> ahead;
  std::shared_ptr<ReadBufferPool> buffers = std::make_shared<ReadBufferPool>();
};

// Runs `body` to its end on a fresh io_context; failures inside fail the test.
template <class Body>
void run(Body body) {
  asio::io_context ctx;
  std::exception_ptr failure;
  bool ended = false;
  asio::co_spawn(ctx, body(ctx.get_executor()), [&](std::exception_ptr e) {
    failure = e;
    ended = true;
  });
  ctx.run();
  ASSERT_TRUE(ended);
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

void expect_bytes(const std::vector<std::byte>& got, uint64_t offset, std::size_t count, int version = 0) {
  ASSERT_EQ(got.size(), count) << "at " << offset;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != file_byte(offset + i, version)) FAIL() << "byte " << offset + i << " differs";
  }
}

constexpr uint64_t KiB = 1024;
constexpr uint64_t MiB = 1024 * KiB;

TEST(ReadAhead, InOrderAfterJumpsAndWithChangingSizesTheBytesAreTheFile) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    const uint64_t size = 20 * MiB + 12345;
    Reader r(ex, size, 300us);
    struct Step {
      uint64_t from;
      std::size_t length;
      int count;
    };
    // in order with one size; then smaller and larger reads than were fetched ahead; a jump back,
    // one forward within what was fetched, and on to the end of the file
    const Step steps[] = {
        {0, 256 * KiB, 24},       {6 * MiB, 100 * KiB, 30}, {9 * MiB + 1, 300 * KiB, 10},
        {1 * MiB + 7, 4 * KiB, 50}, {12 * MiB, 1 * MiB, 4},  {16 * MiB + 300, 256 * KiB, 20},
    };
    for (const auto& s : steps) {
      uint64_t at = s.from;
      for (int i = 0; i < s.count && at < size; ++i, at += s.length) {
        expect_bytes(co_await r.read(at, s.length), at, std::min<uint64_t>(s.length, size - at));
      }
    }
    // a skip forward inside the range being fetched
    const uint64_t base = 2 * MiB;
    for (int i = 0; i < 8; ++i) co_await r.read(base + i * 256 * KiB, 256 * KiB);
    expect_bytes(co_await r.read(base + 9 * 256 * KiB + 5, 256 * KiB), base + 9 * 256 * KiB + 5, 256 * KiB);
    // several reads in flight, in order
    std::vector<std::vector<std::byte>> got(16);
    int running = 0;  // the test's io_context has one thread
    for (int i = 0; i < 16; ++i) {
      while (running >= 4) co_await pause(1ms);
      ++running;
      asio::co_spawn(ex, [&, i]() -> asio::awaitable<void> {
        got[i] = co_await r.read(3 * MiB + i * 256 * KiB, 256 * KiB);
        --running;
      }, asio::detached);
    }
    while (running > 0) co_await pause(1ms);
    for (int i = 0; i < 16; ++i) expect_bytes(got[i], 3 * MiB + i * 256 * KiB, 256 * KiB);
    r.ahead->stop();
    co_await r.ahead->drained();
  });
}

TEST(ReadAhead, WhatIsHeldAheadStaysWithinTheReaderAndSessionBounds) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // a host that reads in order and then stops taking: the read-ahead fills its bound and waits
    Reader big(ex, 200 * MiB, 200us);
    for (int i = 0; i < 4; ++i) co_await big.read(i * 16 * MiB, 16 * MiB);
    co_await pause(300ms);
    auto st = big.ahead->stats();
    EXPECT_LE(st.held, ReadAhead::reader_limit);
    EXPECT_GT(st.held, 0u);
    EXPECT_EQ(big.file->in_flight(), 0);
    const auto sent = big.file->request_count();
    co_await pause(100ms);
    EXPECT_EQ(big.file->request_count(), sent) << "nothing more is asked for while the host takes nothing";
    big.ahead->stop();
    co_await big.ahead->drained();
    EXPECT_EQ(big.ahead->stats().held, 0u);

    // two readers of one session share its budget
    auto budget = std::make_shared<AheadBudget>(3 * MiB);
    Reader a(ex, 100 * MiB, 200us, budget);
    Reader b(ex, 100 * MiB, 200us, budget);
    for (int i = 0; i < 6; ++i) {
      co_await a.read(i * MiB, MiB);
      co_await b.read(i * MiB, MiB);
    }
    co_await pause(300ms);
    EXPECT_LE(a.ahead->stats().held + b.ahead->stats().held, 3 * MiB);
    EXPECT_LE(budget->used(), 3 * MiB);
    // what one lets go of, the other may use
    a.ahead->stop();
    co_await a.ahead->drained();
    EXPECT_EQ(budget->used(), b.ahead->stats().held);
    b.ahead->stop();
    co_await b.ahead->drained();
    EXPECT_EQ(budget->used(), 0u);
  });
}

// `workers` reads in flight at once, each of `length`, each taking the next range when it ends.
asio::awaitable<void> read_in_parallel(Reader& r, int workers, std::size_t length, uint64_t total) {
  auto ex = co_await asio::this_coro::executor;
  uint64_t next = 0;
  int running = workers;
  std::exception_ptr failure;
  for (int w = 0; w < workers; ++w) {
    asio::co_spawn(
        ex,
        [&]() -> asio::awaitable<void> {
          while (next < total) {
            const uint64_t at = next;
            next += length;
            expect_bytes(co_await r.read(at, length), at, length);
          }
        },
        [&](std::exception_ptr e) {
          if (e && !failure) failure = e;
          --running;
        });
  }
  while (running > 0) co_await pause(1ms);
  if (failure) std::rethrow_exception(failure);
}

TEST(ReadAhead, AHostWithSeveralLargeReadsInFlightGetsNothingFetchedAhead) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    // four reads of 4 MiB under way hold the reader's bound: every request is one of the host's
    Reader large(ex, 64 * MiB, 500us);
    co_await read_in_parallel(large, 4, 4 * MiB, 64 * MiB);
    EXPECT_EQ(large.file->request_count(), 16u);
    for (const auto& q : large.file->requests_since(0)) EXPECT_EQ(q.length, 4 * MiB) << "at " << q.offset;
    EXPECT_EQ(large.ahead->stats().held, 0u);
    large.ahead->stop();
    co_await large.ahead->drained();

    // one such read, or several small ones, still get the gaps between them filled
    struct Case {
      int workers;
      std::size_t length;
    };
    for (const Case c : {Case{1, 4 * MiB}, Case{4, 256 * KiB}}) {
      Reader r(ex, 16 * MiB, 500us);
      co_await read_in_parallel(r, c.workers, c.length, 16 * MiB);
      std::size_t fetched_ahead = 0;
      for (const auto& q : r.file->requests_since(0)) fetched_ahead += q.length < c.length ? 1 : 0;
      EXPECT_GT(fetched_ahead, 0u) << c.workers << " x " << c.length;
      r.ahead->stop();
      co_await r.ahead->drained();
    }
  });
}

TEST(ReadAhead, AFirstReadFromTheStartIsFollowedByTheNextAndOneElsewhereIsNot) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    struct Case {
      uint64_t first;
      bool ahead;
    };
    for (const Case c : {Case{0, true}, Case{5 * MiB, false}}) {
      Reader r(ex, 16 * MiB, 500us);
      expect_bytes(co_await r.read(c.first, 256 * KiB), c.first, 256 * KiB);
      // sent by the time the host has its bytes, though not yet under way
      EXPECT_EQ(r.ahead->stats().requests > 0, c.ahead) << "first read at " << c.first;
      r.ahead->stop();
      co_await r.ahead->drained();
      // behind the host's own read, what it will ask for next when it reads on from the start
      for (const auto& q : r.file->requests_since(1)) EXPECT_GE(q.offset, c.first + 256 * KiB);
    }
  });
}

TEST(ReadAhead, AJumpStopsTheReadAheadAndItsReadGoesAtOnce) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Reader r(ex, 64 * MiB, 2ms);
    for (int i = 0; i < 20; ++i) co_await r.read(i * 256 * KiB, 256 * KiB);
    EXPECT_GT(r.ahead->stats().held, 0u);
    const auto before = r.file->request_count();
    const uint64_t far = 40 * MiB;
    expect_bytes(co_await r.read(far, 256 * KiB), far, 256 * KiB);
    // the jump's own read was the only request since: nothing more of the old run, nothing new
    auto since = r.file->requests_since(before);
    EXPECT_EQ(since.size(), 1u);
    EXPECT_EQ(since.empty() ? 0 : since[0].offset, far);
    EXPECT_EQ(r.ahead->stats().held, 0u);
    EXPECT_EQ(r.ahead->stats().blocks, 0u);
    // reading on in order from there fetches ahead again, from there
    co_await r.read(far + 256 * KiB, 256 * KiB);
    since = r.file->requests_since(before + 1);
    EXPECT_GT(since.size(), 1u);
    for (const auto& q : since) EXPECT_GE(q.offset, far + 256 * KiB);
    r.ahead->stop();
    co_await r.ahead->drained();
  });
}

TEST(ReadAhead, AFailedFetchReachesTheReadOfItsBytesAndNoOther) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Reader r(ex, 64 * MiB, 1ms);
    const std::size_t step = 256 * KiB;
    // the bytes of the 12th read fail once fetched; the reads before it get theirs
    r.file->fail(11 * step + 1000, 11 * step + 1001);
    for (int i = 0; i < 11; ++i) expect_bytes(co_await r.read(i * step, step), i * step, step);
    bool failed = false;
    try {
      co_await r.read(11 * step, step);
    } catch (const smb::Error& e) {
      failed = e.error_class() == smb::ErrorClass::Disconnected;
    }
    EXPECT_TRUE(failed);
    // the reader goes on: once the server serves those bytes again, so does the reader
    r.file->fail(0, 0);
    expect_bytes(co_await r.read(11 * step, step), 11 * step, step);
    for (int i = 12; i < 30; ++i) expect_bytes(co_await r.read(i * step, step), i * step, step);
    r.ahead->stop();
    co_await r.ahead->drained();
  });
}

TEST(ReadAhead, NothingFetchedBeforeALeaseBreakOrWithoutAReadLeaseIsHandedOver) {
  struct Case {
    const char* name;
    bool leased;      // the open has a lease with read caching at first
    bool keep_read;   // the break leaves it read caching
    int in_flight;    // host reads at once
  };
  const Case cases[] = {
      {"break to none, one read", true, false, 1},
      {"break to none, four reads", true, false, 4},
      {"break that keeps read caching", true, true, 1},
      {"no read lease", false, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    run([&c](asio::any_io_executor ex) -> asio::awaitable<void> {
      constexpr std::size_t step = 256 * KiB;
      Reader r(ex, 32 * MiB, 300us);
      r.file->lease(c.leased);
      uint64_t next = 0;
      int version = 0;
      // the host keeps `in_flight` reads of `count` steps going; each must be version `version`
      auto stream = [&](int count) -> asio::awaitable<void> {
        int running = 0;
        for (int i = 0; i < count; ++i) {
          while (running >= c.in_flight) co_await pause(1ms);
          ++running;
          const uint64_t at = next;
          next += step;
          asio::co_spawn(ex, [&, at]() -> asio::awaitable<void> {
            expect_bytes(co_await r.read(at, step), at, step, version);
            --running;
          }, asio::detached);
        }
        while (running > 0) co_await pause(1ms);
      };
      co_await stream(12);
      if (!c.leased) {
        // every request is one of the host's, asked for after the host asked
        EXPECT_EQ(r.file->request_count(), 12u);
        co_return;
      }
      EXPECT_GT(r.ahead->stats().held, 0u);
      r.file->rewrite(c.keep_read);
      version = 1;
      const auto before = r.file->request_count();
      co_await stream(12);
      if (!c.keep_read) EXPECT_EQ(r.file->request_count() - before, 12u) << "nothing fetched ahead without a read lease";
      else EXPECT_GT(r.ahead->stats().held, 0u) << "a read lease again lets it fetch ahead";
      r.ahead->stop();
      co_await r.ahead->drained();
    });
  }
}

TEST(ReadAhead, AStoppedReadAheadDrainsBeforeTheHandleMayClose) {
  run([](asio::any_io_executor ex) -> asio::awaitable<void> {
    Reader r(ex, 64 * MiB, 20ms);
    for (int i = 0; i < 3; ++i) co_await r.read(i * MiB, MiB);
    EXPECT_GT(r.file->in_flight(), 0);
    r.ahead->stop();
    co_await r.ahead->drained();
    EXPECT_EQ(r.file->in_flight(), 0);
    EXPECT_EQ(r.ahead->stats().held, 0u);
    // and a stopped read-ahead serves nothing and fetches nothing
    const auto sent = r.file->request_count();
    EXPECT_FALSE(co_await r.ahead->take(r.file, 3 * MiB, MiB, r.buffers));
    r.ahead->resume(r.file);
    EXPECT_EQ(r.file->request_count(), sent);
  });
}

// A link of `rate` bytes a second and `rtt` seconds, kept busy by a host faster than it: each request
// of the window's size comes back after the round trip, its bytes' time, and the bytes queued ahead.
// Requests are pieces of blocks of `block` bytes, as the read-ahead sends them.
void drive(LinkGauge& g, double rate, double rtt, int requests, std::size_t block, bool link_paced = true) {
  static auto t = Clock::now();
  for (int i = 0; i < requests; ++i) {
    const std::size_t bytes = std::min(g.piece(), block);
    const double piece = static_cast<double>(bytes);
    const double window = static_cast<double>(g.window());
    const double carried = rate * rtt + piece;  // what the link holds without a queue
    const double latency = window <= carried ? rtt + piece / rate : window / rate;
    const double pace = std::min(rate, window / (rtt + piece / rate));
    t += std::chrono::nanoseconds(static_cast<int64_t>(piece / pace * 1e9));
    g.arrived(bytes, std::chrono::nanoseconds(static_cast<int64_t>(latency * 1e9)), link_paced, t);
  }
}

TEST(LinkGauge, TheWindowCoversTheBandwidthDelayProductWithLittleToSpare) {
  struct Link {
    double rate;
    double rtt;
    std::size_t request;  // what a request of a 256 KiB block settles at
    std::size_t least;    // requests the window holds at the least
  };
  // the benchmark's VPN, Wi-Fi and LAN models, a real LAN and a fast short link: a slow link takes
  // small requests, so that a seek's read queues behind little, whatever its round trip; a fast one
  // a whole block, and keeps four on the wire
  for (const Link l : {Link{12e6, 0.040, 32 * KiB, 2}, Link{40e6, 0.006, 32 * KiB, 2}, Link{110e6, 0.002, 48 * KiB, 2},
                       Link{110e6, 0.0005, 48 * KiB, 2}, Link{1e9, 0.0002, 256 * KiB, 4}}) {
    LinkGauge g(16 * MiB);
    drive(g, l.rate, l.rtt, 4000, 256 * KiB);
    const std::size_t request = std::min(g.piece(), 256 * KiB);
    EXPECT_EQ(request, l.request) << l.rate << " B/s, " << l.rtt << " s";
    const double needed = l.rate * l.rtt + static_cast<double>(request);
    EXPECT_GE(static_cast<double>(g.window()), needed) << l.rate << " B/s, " << l.rtt << " s";
    // what queues beyond that stays within a fifth of a fresh read's time, whatever the round trip
    const double least = static_cast<double>(l.least * request);
    EXPECT_LE(static_cast<double>(g.window()), std::max(1.15 * needed, least)) << l.rate << " B/s, " << l.rtt << " s";
    EXPECT_NEAR(g.rate(), l.rate, l.rate * 0.05);
    EXPECT_NEAR(g.round_trip(), l.rtt, l.rtt * 0.25);
    // a host slower than the link leaves it as it is
    const std::size_t w = g.window();
    drive(g, l.rate / 4, l.rtt, 500, 256 * KiB, false);
    EXPECT_EQ(g.window(), w);
  }
}

}  // namespace
}  // namespace vantrel::smb_addon

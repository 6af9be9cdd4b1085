// The client library alone, read the way the addon reads: 16 MiB ranges into fresh buffers,
// one or four in flight. Prints the best MiB/s of three runs for each. The password comes from
// SMB_BENCH_PASSWORD, never the command line.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>

#include "vantrel/smb/client.hpp"

namespace {

using namespace vantrel::smb;
constexpr std::size_t chunk = 16u << 20;

// Shared by the workers of one run: next is the start of the first range not yet claimed, total
// the bytes the reads have returned. Both are atomic because the workers may run on different
// threads.
struct Stream {
  std::shared_ptr<File> file;
  std::atomic<uint64_t> next{0};
  std::atomic<uint64_t> total{0};
};

// Takes the shared pointer by value, so the suspended coroutine keeps the state alive by itself,
// even if stream() has already left by an exception.
asio::awaitable<void> worker(std::shared_ptr<Stream> s) {
  const uint64_t size = s->file->size();
  while (true) {
    // Each fetch_add hands out a distinct range, so no lock is needed. For a 40 MiB file the
    // claims start at 0, 16 and 32 MiB, the third is cut to 8 MiB, and a worker that draws 48 MiB
    // stops.
    uint64_t off = s->next.fetch_add(chunk);
    if (off >= size) break;
    auto want = static_cast<std::size_t>(std::min<uint64_t>(chunk, size - off));
    // Left uninitialised, so the figure does not include zeroing 16 MiB for each read.
    auto buf = std::make_unique_for_overwrite<std::byte[]>(want);
    s->total += co_await s->file->read(off, std::span<std::byte>(buf.get(), want));
  }
}

// Blocks the calling thread until the workers finish, so call it from a thread that is not running
// ctx.
double stream(asio::io_context& ctx, std::shared_ptr<File> file, int in_flight) {
  auto s = std::make_shared<Stream>();
  s->file = file;
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> futures;
  for (int i = 0; i < in_flight; ++i) futures.push_back(asio::co_spawn(ctx, worker(s), asio::use_future));
  // get() also rethrows what a worker threw, which ends the run without a figure.
  for (auto& f : futures) f.get();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  // A range that comes back short is not read again, so the sum has to be checked before a speed
  // is worked out from the full size.
  if (s->total != file->size()) throw std::runtime_error("short stream");
  return static_cast<double>(file->size()) / (1024.0 * 1024.0) / secs;
}

// The arguments are taken by value because the coroutine needs them after it has suspended. The
// client is returned with the file so that the caller holds both.
asio::awaitable<std::pair<std::shared_ptr<Client>, std::shared_ptr<File>>> open(ClientConfig cfg, std::string share,
                                                                                std::string path) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await Client::connect(ex, std::move(cfg));
  auto tree = co_await client->connect_tree(std::move(share));
  auto file = co_await tree->open_read(std::move(path));
  co_return std::make_pair(client, file);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s ADDRESS USER SHARE FILE (password in SMB_BENCH_PASSWORD)\n", argv[0]);
    return 2;
  }
  const char* pw = std::getenv("SMB_BENCH_PASSWORD");
  ClientConfig cfg;
  cfg.address = argv[1];
  cfg.username = argv[2];
  cfg.password = pw ? pw : "";
  asio::io_context ctx;
  // Without the guard, run() would return at once in threads that start before any work is posted,
  // and again whenever the context falls idle between runs.
  auto guard = asio::make_work_guard(ctx);
  // as many workers as the addon's runtime uses on this machine
  unsigned n = std::clamp(std::thread::hardware_concurrency(), 2u, 4u);
  std::vector<std::thread> threads;
  for (unsigned i = 0; i < n; ++i) threads.emplace_back([&] { ctx.run(); });
  int rc = 0;
  try {
    auto [client, file] = asio::co_spawn(ctx, open(std::move(cfg), argv[3], argv[4]), asio::use_future).get();
    stream(ctx, file, 4);  // warm-up, as the addon's run has
    double one = 0, four = 0;
    for (int i = 0; i < 3; ++i) one = std::max(one, stream(ctx, file, 1));
    for (int i = 0; i < 3; ++i) four = std::max(four, stream(ctx, file, 4));
    std::printf("%.0f %.0f\n", one, four);
    asio::co_spawn(ctx, file->close(), asio::use_future).get();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    rc = 1;
  }
  // Reached after success and failure alike: the threads must be joined before their vector is
  // destroyed, or the program terminates. stop() makes run() return even if operations are still
  // pending.
  guard.reset();
  ctx.stop();
  for (auto& t : threads) t.join();
  return rc;
}

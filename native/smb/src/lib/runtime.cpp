#include "runtime.hpp"

#include <algorithm>
#include <cstddef>

namespace vantrel::smb_addon {

namespace {
constexpr std::size_t max_ready_run = 1u << 20;
}  // namespace

Runtime::Runtime(unsigned threads) : guard_(asio::make_work_guard(ctx_)) {
  threads = std::max(1u, threads);
  threads_.reserve(threads);
  for (unsigned i = 0; i < threads; ++i) {
    threads_.emplace_back([this] { ctx_.run(); });
  }
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
  guard_.reset();
  ctx_.stop();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    // A worker can end up dropping the last reference; it cannot join itself.
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
  threads_.clear();
}

void Runtime::run_ready() {
  ctx_.restart();
  // bounded, in case some handler keeps posting another
  for (std::size_t i = 0; i < max_ready_run && ctx_.poll_one() > 0; ++i) {
  }
}

unsigned Runtime::default_threads() {
  // Two, on any machine: decryption and copying of parallel reads still overlap, and sealed
  // streams keep their rate. More workers only hand each small step of a read from one idle thread
  // to the next (on loopback a 256 KiB stream ran 15-25% slower with four), and on one core the
  // second worker costs nothing while the first waits on the socket.
  return 2;
}

}  // namespace vantrel::smb_addon

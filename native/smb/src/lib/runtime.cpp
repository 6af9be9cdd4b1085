#include "runtime.hpp"

#include <algorithm>

#include <sched.h>

namespace vantrel::smb_addon {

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

unsigned Runtime::usable_cores() {
  // The cores this process may run on (a container's or taskset's share), not all the machine has.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned Runtime::default_threads() {
  // Enough to overlap decryption and copying of parallel reads without crowding the host. More
  // workers than cores only hand each small step of a read from one thread to the next.
  return std::clamp(usable_cores(), 2u, 4u);
}

}  // namespace vantrel::smb_addon

#include "runtime.hpp"

#include <algorithm>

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

unsigned Runtime::default_threads() {
  // Enough to overlap decryption and copying of parallel reads without crowding the host.
  unsigned hw = std::thread::hardware_concurrency();
  return std::clamp(hw, 2u, 4u);
}

}  // namespace vantrel::smb_addon

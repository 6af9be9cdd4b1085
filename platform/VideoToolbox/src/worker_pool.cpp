#include "worker_pool.hpp"

#include <algorithm>

namespace vt {

WorkerPool::WorkerPool(int threads) {
  for (int part = 1; part < threads; ++part) helpers_.emplace_back([this, part] { serve(part); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

void WorkerPool::run(Job job, void* context) {
  if (helpers_.empty()) {
    job(context, 0, 1);
    return;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    context_ = context;
    pending_ = int(helpers_.size());
    ++generation_;
  }
  wake_.notify_all();
  job(context, 0, parts());
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return pending_ == 0; });
}

void WorkerPool::serve(int part) {
  std::uint64_t seen = 0;
  for (;;) {
    Job job = nullptr;
    void* context = nullptr;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation_;
      job = job_;
      context = context_;
    }
    job(context, part, parts());
    bool last = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      last = --pending_ == 0;
    }
    if (last) done_.notify_one();
  }
}

int defaultThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return int(std::clamp(cores, 1u, 4u));
}

}  // namespace vt

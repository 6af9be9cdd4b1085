#include "worker_pool.hpp"

#include <algorithm>

namespace vt {

WorkerPool::WorkerPool(int threads) {
  for (int worker = 1; worker < threads; ++worker) helpers_.emplace_back([this, worker] { serve(worker); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

bool WorkerPool::claim(std::uint64_t generation, int& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_ || next_ >= tasks_) return false;
  task = next_++;
  return true;
}

void WorkerPool::finish() {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = ++finished_ == tasks_;
  }
  if (last) done_.notify_all();
}

void WorkerPool::work(std::uint64_t generation, int worker) {
  Job job = nullptr;
  void* context = nullptr;
  int tasks = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation != generation_) return;
    job = job_;
    context = context_;
    tasks = tasks_;
  }
  int task = 0;
  while (claim(generation, task)) {
    job(context, task, tasks, worker);
    finish();
  }
}

void WorkerPool::run(Job job, void* context, int tasks) {
  if (tasks <= 0) return;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    context_ = context;
    tasks_ = tasks;
    next_ = 0;
    finished_ = 0;
    generation = ++generation_;
  }
  if (!helpers_.empty()) wake_.notify_all();
  work(generation, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return finished_ == tasks_; });
}

void WorkerPool::serve(int worker) {
  std::uint64_t seen = 0;
  for (;;) {
    std::uint64_t generation = 0;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
      if (stopping_) return;
      seen = generation = generation_;
    }
    work(generation, worker);
  }
}

int defaultThreadCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return int(std::clamp(cores, 1u, 4u));
}

}  // namespace vt

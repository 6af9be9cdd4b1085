/*
 * Shares the tasks of a run between the calling thread and helpers that sleep between runs. run
 * publishes the job under the mutex with a new generation number, wakes the helpers and works
 * alongside them; whichever thread finishes the last task wakes the caller. The generation ties
 * each claim to its run.
 */
#include "worker_pool.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <ctime>

namespace vt {
namespace {

// Counts only the time this thread was running, so sleep and preemption add nothing.
std::int64_t threadCpuNanos() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return std::int64_t(t.tv_sec) * 1000000000 + t.tv_nsec;
}

}  // namespace

WorkerPool::WorkerPool(int threads) {
  for (int worker = 1; worker < threads; ++worker) helpers_.emplace_back([this, worker] { serve(worker); });
}

WorkerPool::~WorkerPool() {
  {
    // Without the mutex, a helper that has tested the condition but is not yet asleep could miss
    // the wake-up, and join would hang.
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& helper : helpers_) helper.join();
}

bool WorkerPool::claim(std::uint64_t generation, int& task) {
  std::lock_guard<std::mutex> lock(mutex_);
  // A helper that wakes late must not take a task of a newer run with the job it copied earlier.
  if (generation != generation_ || next_ >= tasks_) return false;
  task = next_++;
  return true;
}

void WorkerPool::finish(std::int64_t cpuNanos) {
  bool last = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    taskNanos_ += cpuNanos;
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
    const std::int64_t start = threadCpuNanos();
    job(context, task, tasks, worker);
    finish(threadCpuNanos() - start);
  }
}

void WorkerPool::run(Job job, void* context, int tasks) {
  if (tasks <= 0) return;
  if (!helpersJoin()) {
    if (aloneFrames_ > 0) --aloneFrames_;
    job(context, 0, 1, 0);
    return;
  }
  const auto started = std::chrono::steady_clock::now();
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    job_ = job;
    context_ = context;
    tasks_ = tasks;
    next_ = 0;
    finished_ = 0;
    taskNanos_ = 0;
    generation = ++generation_;
  }
  wake_.notify_all();
  work(generation, 0);
  std::unique_lock<std::mutex> lock(mutex_);
  done_.wait(lock, [this] { return finished_ == tasks_; });
  const std::int64_t wall =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - started).count();
  // Two threads sharing 8 tasks that sleep 3 ms each take about 12 ms but hardly any processor
  // time, so the next 30 runs go to the caller alone.
  if (taskNanos_ < wall) aloneFrames_ = kAloneFrames;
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
  // the cores this process may run on (a pinned player, a container's CPU set), not the machine's:
  // more threads than those only wait for one another
  unsigned cores = 0;
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) cores = unsigned(CPU_COUNT(&set));
  if (cores == 0) cores = std::thread::hardware_concurrency();
  // 16 cores give 4 threads; a count still unknown, 0, gives 1.
  return int(std::clamp(cores, 1u, 4u));
}

}  // namespace vt

// A fixed set of helper threads that share one frame's work with the calling thread. Made once
// per session, so a frame starts no thread and allocates nothing.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

class WorkerPool {
 public:
  using Job = void (*)(void* context, int part, int parts);

  // `threads` counts the caller: 1 runs everything on the calling thread.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int parts() const { return int(helpers_.size()) + 1; }
  // Runs job(context, part, parts) for every part, the caller taking part 0; returns when all
  // have finished.
  void run(Job job, void* context);

 private:
  void serve(int part);

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job job_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t generation_ = 0;
  int pending_ = 0;
  bool stopping_ = false;
};

// Threads worth using on this machine for one frame.
int defaultThreadCount();

}  // namespace vt

// A fixed set of helper threads that share one frame's work with the calling thread. Made once
// per session, so a frame starts no thread and allocates nothing. The frame is cut into more tasks
// than there are threads and every thread takes the next task left: on a busy machine a helper
// that is not scheduled in time leaves its share to the others instead of holding them up.
//
// A helper that is preempted while it holds a task still holds up the frame, and on a machine
// whose cores are all busy that costs more than the helper gives. So the helpers join a frame only
// while they pay: when the threads of a frame together got less than one core's worth of work
// done in its time, the next frames run on the calling thread alone, and after a while the
// helpers are tried again.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace vt {

class WorkerPool {
 public:
  // job(context, task, tasks, worker): `worker` (0 to workers() - 1) names the thread, for
  // scratch space of its own.
  using Job = void (*)(void* context, int task, int tasks, int worker);

  // `threads` counts the caller: 1 runs everything on the calling thread.
  explicit WorkerPool(int threads);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  int workers() const { return int(helpers_.size()) + 1; }
  // A good number of tasks for a frame.
  int tasksPerFrame() const { return helpers_.empty() ? 1 : 4 * workers(); }
  // Runs every task, the caller taking part; returns when all have finished. When the caller
  // runs alone it runs the job as one task.
  void run(Job job, void* context, int tasks);
  // Frames run alone after one in which the helpers did not pay.
  static constexpr int kAloneFrames = 30;
  // Whether the next run takes the helpers (for tests).
  bool helpersJoin() const { return !helpers_.empty() && aloneFrames_ == 0; }

 private:
  void serve(int worker);
  // Claims the next task of the given run, if there is one.
  bool claim(std::uint64_t generation, int& task);
  void finish(std::int64_t cpuNanos);
  void work(std::uint64_t generation, int worker);

  std::vector<std::thread> helpers_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::condition_variable done_;
  Job job_ = nullptr;
  void* context_ = nullptr;
  std::uint64_t generation_ = 0;
  int tasks_ = 0;
  int next_ = 0;
  int finished_ = 0;
  bool stopping_ = false;
  // Processor time the threads spent in this run's tasks.
  std::int64_t taskNanos_ = 0;
  // Runs left for the caller alone; touched by the caller only.
  int aloneFrames_ = 0;
};

// Threads worth using on this machine for one frame.
int defaultThreadCount();

}  // namespace vt

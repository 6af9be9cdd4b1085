#include <dispatch/TestControl.h>
#include <dispatch/dispatch.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

// A serial queue. Work runs on a drainer thread that is started when work arrives and ends when
// the queue is empty, so idle queues cost no thread. The main queue works the same way: one thread
// at a time serves it, and none is left over once it is idle (a thread alive at exit holds
// dynamic TLS of the libraries it used, which LeakSanitizer's exit-time scan trips over).
struct dispatch_queue_s {
  dispatch_queue_s(const char* name, bool isMain) : label(name ? name : ""), main(isMain) {}

  const std::string label;
  const bool main;
  std::atomic<long> refs{1};
  std::mutex mutex;
  std::deque<dispatch_block_t> work;
  bool draining = false;
};

namespace {

// Process-wide state is allocated once and never destroyed: drainer threads may still run while
// the process exits, and must not find it torn down.
struct Registry {
  std::mutex mutex;
  std::unordered_set<dispatch_queue_t> live;
  // Drainer threads not yet ended: a queue released while its drainer still holds it ends with
  // that thread, a moment after the last block returned.
  std::size_t drainers = 0;
  std::condition_variable idle;
};

Registry& TheRegistry() {
  static Registry* registry = new Registry;
  return *registry;
}

thread_local dispatch_queue_t tCurrentQueue = nullptr;
thread_local bool tServesMain = false;

[[noreturn]] void Crash(const char* message) {
  std::fprintf(stderr, "BUG IN CLIENT OF LIBDISPATCH: %s\n", message);
  std::abort();
}

void Drain(dispatch_queue_t queue) {
  tCurrentQueue = queue;
  tServesMain = queue->main;
  std::unique_lock lock(queue->mutex);
  for (;;) {
    if (queue->work.empty()) break;
    dispatch_block_t block = std::move(queue->work.front());
    queue->work.pop_front();
    lock.unlock();
    block();
    block = nullptr;
    // The reference that the queued block held.
    dispatch_release(queue);
    lock.lock();
  }
  queue->draining = false;
  lock.unlock();
  tCurrentQueue = nullptr;
  tServesMain = false;
  // The drainer's own reference; the queue may end here.
  dispatch_release(queue);
  Registry& registry = TheRegistry();
  std::lock_guard registryLock(registry.mutex);
  if (--registry.drainers == 0) registry.idle.notify_all();
}

}  // namespace

dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t) {
  auto* queue = new dispatch_queue_s(label, false);
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  registry.live.insert(queue);
  return queue;
}

dispatch_queue_t dispatch_get_main_queue(void) {
  static dispatch_queue_t mainQueue = new dispatch_queue_s("com.apple.main-thread", true);
  return mainQueue;
}

const char* dispatch_queue_get_label(dispatch_queue_t queue) {
  if (!queue) queue = tCurrentQueue;
  return queue ? queue->label.c_str() : "";
}

void dispatch_retain(dispatch_queue_t queue) {
  if (!queue) Crash("dispatch_retain of a null queue");
  if (queue->main) return;
  if (queue->refs.fetch_add(1, std::memory_order_relaxed) <= 0) Crash("resurrection of a released queue");
}

void dispatch_release(dispatch_queue_t queue) {
  if (!queue) Crash("dispatch_release of a null queue");
  if (queue->main) return;
  long before = queue->refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) Crash("over-release of a queue");
  if (before > 1) return;
  {
    Registry& registry = TheRegistry();
    std::lock_guard lock(registry.mutex);
    registry.live.erase(queue);
  }
  delete queue;
}

void dispatch_async(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue) Crash("dispatch_async on a null queue");
  if (!block) Crash("dispatch_async of a null block");
  dispatch_retain(queue);
  std::lock_guard lock(queue->mutex);
  queue->work.push_back(std::move(block));
  // A drainer that is running picks the block up before it can see the queue empty.
  if (queue->draining) return;
  queue->draining = true;
  dispatch_retain(queue);
  {
    Registry& registry = TheRegistry();
    std::lock_guard registryLock(registry.mutex);
    ++registry.drainers;
  }
  std::thread(Drain, queue).detach();
}

void dispatch_sync(dispatch_queue_t queue, dispatch_block_t block) {
  if (!queue) Crash("dispatch_sync on a null queue");
  if (!block) Crash("dispatch_sync of a null block");
  if (tCurrentQueue == queue) Crash("dispatch_sync called on queue already owned by current thread");
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  dispatch_async(queue, [&] {
    block();
    std::lock_guard lock(mutex);
    finished = true;
    done.notify_one();
  });
  std::unique_lock lock(mutex);
  done.wait(lock, [&] { return finished; });
}

int pthread_main_np(void) {
  return tServesMain || gettid() == getpid() ? 1 : 0;
}

std::size_t DispatchTestLiveQueues(void) {
  Registry& registry = TheRegistry();
  std::lock_guard lock(registry.mutex);
  return registry.live.size();
}

bool DispatchTestWaitIdle(unsigned timeoutMs) {
  Registry& registry = TheRegistry();
  std::unique_lock lock(registry.mutex);
  return registry.idle.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return registry.drainers == 0; });
}

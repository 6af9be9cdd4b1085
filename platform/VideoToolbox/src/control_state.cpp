/*
 * Keeps one process-wide set of switches and counters that lets a test steer the framework and see
 * what it did. The VTControl functions write or read it from the test's side, and the vt::control
 * functions consult it from inside framework calls. A single mutex covers all of it, and one
 * condition variable wakes callers blocked in controlPassGate.
 */
#include "control_state.hpp"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace {

// The arrays are indexed by VTControlStep, so a step's value must be 0 or 1.
struct State {
  std::mutex mutex;
  std::condition_variable changed;
  bool supported = true;
  std::vector<float> refused;
  bool fail[2] = {false, false};
  bool hold[2] = {false, false};
  size_t waiting[2] = {0, 0};
  CMTime lastTime = kCMTimeInvalid;
  size_t frames = 0;
};

// Never destroyed: a worker may still pass the gate while the process exits.
State& state() {
  static State* instance = new State;
  return *instance;
}

}  // namespace

namespace vt {

bool controlSupported() {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.supported;
}

bool controlRefuses(float scaleFactor) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  for (float f : s.refused) {
    if (f == scaleFactor) return true;
  }
  return false;
}

bool controlPassGate(VTControlStep step) {
  State& s = state();
  std::unique_lock<std::mutex> lock(s.mutex);
  ++s.waiting[step];
  // The wait releases the mutex, so a test can still call VTControlWaiting or lift the hold
  // meanwhile. The condition is tested again after each wake, because notify_all also wakes
  // callers of the other step.
  s.changed.wait(lock, [&] { return !s.hold[step]; });
  --s.waiting[step];
  // Read after the wait, so a failure set while the caller was held still applies to it.
  return s.fail[step];
}

void controlRecordFrame(CMTime presentationTimeStamp) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.lastTime = presentationTimeStamp;
  ++s.frames;
}

}  // namespace vt

void VTControlReset(void) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.supported = true;
    s.refused.clear();
    s.fail[0] = s.fail[1] = false;
    s.hold[0] = s.hold[1] = false;
    // The waiting counts stay as they are: each blocked caller takes itself off, and a zeroed
    // count would wrap below zero.
    s.lastTime = kCMTimeInvalid;
    s.frames = 0;
  }
  s.changed.notify_all();
}

void VTControlSetSupported(bool supported) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.supported = supported;
}

void VTControlRefuseScaleFactor(float scaleFactor, bool refuse) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  // Erasing first keeps a factor in the list at most once, however often it is refused.
  std::erase(s.refused, scaleFactor);
  if (refuse) s.refused.push_back(scaleFactor);
}

void VTControlFail(VTControlStep step, bool fail) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  s.fail[step] = fail;
}

void VTControlHold(VTControlStep step, bool hold) {
  State& s = state();
  {
    std::lock_guard<std::mutex> lock(s.mutex);
    s.hold[step] = hold;
  }
  s.changed.notify_all();
}

size_t VTControlWaiting(VTControlStep step) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.waiting[step];
}

CMTime VTControlLastPresentationTime(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.lastTime;
}

size_t VTControlFramesSeen(void) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mutex);
  return s.frames;
}

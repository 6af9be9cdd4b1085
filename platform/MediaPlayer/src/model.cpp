/*
 * Owns the single model and carries commands from a sender to the registered handlers. Send copies
 * the handlers under the mutex, releases it, and runs them as one batch on a serial queue, either
 * waiting for the result or returning at once. NoteChange and Changed bracket each edit made by
 * the centres: the first inside the lock, the second after it.
 */
#include "model.hpp"

#include <dispatch/dispatch.h>
#include <unistd.h>

namespace mediaplayer {

Model& TheModel() {
  static Model* model = new Model;
  return *model;
}

void NoteChange(Model& model) {
  MPControlThread thread = kMPControlOtherThread;
  // On Linux these ids are equal only on the process's first thread. It is tested first, so that
  // thread is reported as the first even if it also serves the main queue.
  if (gettid() == getpid()) {
    thread = kMPControlFirstThread;
  } else if (pthread_main_np()) {
    thread = kMPControlMainQueueThread;
  }
  model.lastChangeThread = thread;
  if (thread == kMPControlOtherThread) ++model.changesOffMain;
}

void Changed(Model& model) {
  std::function<void()> changed;
  {
    std::lock_guard lock(model.mutex);
    // Copied under the lock because publishing may install it from another thread; it stays empty
    // when no bus is served.
    changed = model.changed;
  }
  if (changed) changed();
}

MPRemoteCommand* CommandAt(MPControlCommand command) {
  // This may start publishing, which locks the model, so the caller must not hold the mutex.
  MPRemoteCommandCenter* center = MPRemoteCommandCenter::sharedCommandCenter();
  switch (command) {
    case kMPControlPlay: return center->playCommand();
    case kMPControlPause: return center->pauseCommand();
    case kMPControlTogglePlayPause: return center->togglePlayPauseCommand();
    case kMPControlPreviousTrack: return center->previousTrackCommand();
    case kMPControlNextTrack: return center->nextTrackCommand();
    default: return center->changePlaybackPositionCommand();
  }
}

namespace {

// The framework's own thread for remote commands: handlers never run on the sender's thread.
dispatch_queue_t CommandQueue() {
  static dispatch_queue_t queue = dispatch_queue_create("com.apple.MediaPlayer.remote-commands", DISPATCH_QUEUE_SERIAL);
  return queue;
}

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

bool Send(MPControlCommand command, bool hasPosition, double position, bool wait,
          MPRemoteCommandHandlerStatus* status) {
  if (command < 0 || command >= kMPControlCommandCount) return false;
  Model& model = TheModel();
  std::vector<MPRemoteCommandHandler> handlers;
  {
    std::lock_guard lock(model.mutex);
    const CommandState& state = model.commands[command];
    if (!state.enabled) return false;
    // The copies are a snapshot: a handler removed after this point still runs for this command.
    for (const Target& target : state.targets) handlers.push_back(target.handler);
  }
  if (handlers.empty()) return false;
  MPRemoteCommand* target = CommandAt(command);
  auto event = hasPosition ? std::make_shared<const MPChangePlaybackPositionCommandEvent>(target, Now(), position)
                           : std::make_shared<const MPRemoteCommandEvent>(target, Now());
  // The closure owns both handlers and event, so they outlive this call when the batch runs
  // asynchronously.
  auto run = [handlers = std::move(handlers), event] {
    MPRemoteCommandHandlerStatus result = MPRemoteCommandHandlerStatusSuccess;
    for (const auto& handler : handlers) {
      const MPRemoteCommandHandlerStatus one = handler(event.get());
      // Every handler runs whatever the earlier ones returned; of success, A, B the result is A.
      if (result == MPRemoteCommandHandlerStatusSuccess) result = one;
    }
    return result;
  };
  // Without waiting, the handlers' result is dropped and `status` is left untouched.
  if (!wait) {
    dispatch_async(CommandQueue(), [run] { run(); });
    return true;
  }
  MPRemoteCommandHandlerStatus result = MPRemoteCommandHandlerStatusSuccess;
  dispatch_sync(CommandQueue(), [&] { result = run(); });
  if (status) *status = result;
  return true;
}

}  // namespace mediaplayer

// Must not be called from a handler: waiting on the serial queue from within it would deadlock.
bool MPControlSendCommand(MPControlCommand command, bool hasPosition, double position,
                          MPRemoteCommandHandlerStatus* status) {
  return mediaplayer::Send(command, hasPosition, position, true, status);
}

MPControlCommandState MPControlGetCommandState(MPControlCommand command) {
  if (command < 0 || command >= kMPControlCommandCount) return {false, 0};
  auto& model = mediaplayer::TheModel();
  std::lock_guard lock(model.mutex);
  // Both values are read under one lock, so they describe the same moment.
  return {model.commands[command].enabled, model.commands[command].targets.size()};
}

MPControlThread MPControlLastChangeThread(void) {
  auto& model = mediaplayer::TheModel();
  std::lock_guard lock(model.mutex);
  return model.lastChangeThread;
}

std::size_t MPControlChangesOffMain(void) {
  auto& model = mediaplayer::TheModel();
  std::lock_guard lock(model.mutex);
  return model.changesOffMain;
}

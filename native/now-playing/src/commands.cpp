// Remote commands: one handler per command, each turning MediaPlayer's event into one command
// for the host, handed over through the thread-safe function without ever waiting for the host.
#include <cmath>
#include <string>

#include "bridge.hpp"

namespace now_playing {
namespace {

// Travels by pointer through the thread-safe function's queue. DispatchCommand allocates it, and
// CallJavaScript frees it once the queue has accepted it.
struct CommandData {
  std::string type;
  bool hasPosition = false;
  double position = 0;
};

// Any thread. Drops the command when the bridge is disposed or the host's queue is full.
void DispatchCommand(CallbackState& state, const char* type, double position, bool hasPosition) {
  auto* data = new CommandData{type, hasPosition, position};
  // Held across the call, not just the test: Dispose takes the function out under the same lock,
  // so it cannot release it between the check and its use.
  std::lock_guard lock(state.lock);
  // A refused call leaves ownership here, hence the delete. Create sets the queue limit to 64, so
  // with 64 commands waiting the next one is dropped.
  if (state.disposed || !state.threadsafeFunction ||
      napi_call_threadsafe_function(state.threadsafeFunction, data, napi_tsfn_nonblocking) != napi_ok) {
    delete data;
  }
}

// The handler holds its own shared_ptr to the state and never touches the bridge, which may be
// gone when it runs. It keeps name as a bare pointer, so pass a string literal. Success is
// reported even when the command was dropped.
NSObjectRef AddTarget(MPRemoteCommand* command, const std::shared_ptr<CallbackState>& state, const char* name) {
  return command->addTargetWithHandler([state, name](const MPRemoteCommandEvent*) {
    DispatchCommand(*state, name, 0, false);
    return MPRemoteCommandHandlerStatusSuccess;
  });
}

NSObjectRef AddSeekTarget(MPRemoteCommand* command, const std::shared_ptr<CallbackState>& state) {
  return command->addTargetWithHandler([state](const MPRemoteCommandEvent* event) {
    // Gives null for an event of another class, which is then reported as failed.
    auto* change = dynamic_cast<const MPChangePlaybackPositionCommandEvent*>(event);
    if (!change) return MPRemoteCommandHandlerStatusCommandFailed;
    const double position = change->positionTime();
    // Both 0 and kMaxSeconds are allowed. The track's duration is not known here, so a position
    // beyond it still reaches the host.
    if (!std::isfinite(position) || position < 0 || position > kMaxSeconds) {
      return MPRemoteCommandHandlerStatusCommandFailed;
    }
    DispatchCommand(*state, "seek", position, true);
    return MPRemoteCommandHandlerStatusSuccess;
  });
}

}  // namespace

void RegisterTargets(NowPlayingBridge& bridge) {
  // PublishOnMain calls this on every update; without the guard each update would add another set
  // of handlers, and one key press would send several commands.
  if (bridge.targetsRegistered) return;
  MPRemoteCommandCenter* center = MPRemoteCommandCenter::sharedCommandCenter();
  const auto& state = bridge.callbackState;
  bridge.playTarget = AddTarget(center->playCommand(), state, "play");
  bridge.pauseTarget = AddTarget(center->pauseCommand(), state, "pause");
  bridge.toggleTarget = AddTarget(center->togglePlayPauseCommand(), state, "toggle-playback");
  bridge.previousTarget = AddTarget(center->previousTrackCommand(), state, "previous");
  bridge.nextTarget = AddTarget(center->nextTrackCommand(), state, "next");
  bridge.seekTarget = AddSeekTarget(center->changePlaybackPositionCommand(), state);
  bridge.targetsRegistered = true;
}

// Each token goes back to the command that issued it. Clearing the flag at the end lets the next
// publish register afresh, so a cleared bridge can be used again.
void RemoveTargets(NowPlayingBridge& bridge) {
  if (!bridge.targetsRegistered) return;
  MPRemoteCommandCenter* center = MPRemoteCommandCenter::sharedCommandCenter();
  if (bridge.playTarget) center->playCommand()->removeTarget(bridge.playTarget);
  if (bridge.pauseTarget) center->pauseCommand()->removeTarget(bridge.pauseTarget);
  if (bridge.toggleTarget) center->togglePlayPauseCommand()->removeTarget(bridge.toggleTarget);
  if (bridge.previousTarget) center->previousTrackCommand()->removeTarget(bridge.previousTarget);
  if (bridge.nextTarget) center->nextTrackCommand()->removeTarget(bridge.nextTarget);
  if (bridge.seekTarget) center->changePlaybackPositionCommand()->removeTarget(bridge.seekTarget);
  bridge.playTarget = nullptr;
  bridge.pauseTarget = nullptr;
  bridge.toggleTarget = nullptr;
  bridge.previousTarget = nullptr;
  bridge.nextTarget = nullptr;
  bridge.seekTarget = nullptr;
  bridge.targetsRegistered = false;
}

void CallJavaScript(napi_env env, napi_value callback, void*, void* data) {
  // Takes ownership before the early return, so commands discarded at teardown are freed as well.
  std::unique_ptr<CommandData> command(static_cast<CommandData*>(data));
  // No environment: the thread-safe function is being torn down and hands back what it held.
  if (!env || !callback || !command) return;
  napi_value object = nullptr;
  napi_value type = nullptr;
  napi_value receiver = nullptr;
  // If the object cannot be built in full, the command is dropped and the callback never sees a
  // partial one.
  if (napi_create_object(env, &object) != napi_ok ||
      napi_create_string_utf8(env, command->type.data(), command->type.size(), &type) != napi_ok ||
      napi_set_named_property(env, object, "type", type) != napi_ok ||
      napi_get_undefined(env, &receiver) != napi_ok) {
    return;
  }
  // A separate flag is needed because 0 is a valid seek target. Seeking to 42.5 gives type "seek"
  // and position 42.5; "play" has no position key.
  if (command->hasPosition) {
    napi_value position = nullptr;
    if (napi_create_double(env, command->position, &position) != napi_ok ||
        napi_set_named_property(env, object, "position", position) != napi_ok) {
      return;
    }
  }
  // An exception thrown by the callback is left to the host, as any callback's would be.
  napi_call_function(env, receiver, callback, 1, &object, nullptr);
}

}  // namespace now_playing

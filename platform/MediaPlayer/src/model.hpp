// The state behind both centres, guarded by one mutex. Handlers are never called with it held:
// a handler may take locks of its own, and the centres must stay readable meanwhile.
#pragma once

#include <MediaPlayer/MediaPlayer.h>
#include <MediaPlayer/TestControl.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <vector>

namespace mediaplayer {

struct Target {
  NSObjectRef token;
  MPRemoteCommandHandler handler;
};

struct CommandState {
  bool enabled = true;  // the framework's default
  std::vector<Target> targets;
};

struct Model {
  std::mutex mutex;
  std::shared_ptr<const NSDictionary> info;
  std::chrono::steady_clock::time_point infoTime{};
  MPNowPlayingPlaybackState playbackState = MPNowPlayingPlaybackStateUnknown;
  CommandState commands[kMPControlCommandCount];
  MPControlThread lastChangeThread = kMPControlNoChange;
  std::size_t changesOffMain = 0;
  // Called after every change, without the mutex; set once by the MPRIS face when it starts.
  std::function<void()> changed;
};

// Never destroyed: the command queue and the MPRIS thread may still call in while the process exits.
Model& TheModel();

// Notes which thread makes a change; call with the mutex held.
void NoteChange(Model& model);
// Tells the MPRIS face, if any, that something changed; call without the mutex.
void Changed(Model& model);

// Runs the command's handlers on the command queue, when it is enabled and has handlers. With
// `wait`, returns after they have run and fills `status`. False when nothing was sent.
bool Send(MPControlCommand command, bool hasPosition, double position, bool wait,
          MPRemoteCommandHandlerStatus* status);

MPRemoteCommand* CommandAt(MPControlCommand command);

// Starts the MPRIS face once, when the environment names a session bus (mpris.cpp).
void StartPublishing();

}  // namespace mediaplayer

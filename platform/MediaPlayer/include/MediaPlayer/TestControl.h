// Test control of the MediaPlayer stand-in: tests send remote commands as the system would and
// read what the centres hold.
#pragma once

#include <MediaPlayer/MediaPlayer.h>

#include <cstddef>

// The commands in the order of the command centre's accessors.
enum MPControlCommand : int {
  kMPControlPlay,
  kMPControlPause,
  kMPControlTogglePlayPause,
  kMPControlPreviousTrack,
  kMPControlNextTrack,
  kMPControlChangePlaybackPosition,
  kMPControlCommandCount,
};

// Sends a command the way the system does: only when it is enabled and has handlers, to every
// handler in the order they were added, on the framework's command queue; returns once they have
// run. `hasPosition` makes the event an MPChangePlaybackPositionCommandEvent. Returns false when
// nothing was sent; otherwise `status` is the first status other than success, or success.
bool MPControlSendCommand(MPControlCommand command, bool hasPosition, double position,
                          MPRemoteCommandHandlerStatus* status);

struct MPControlCommandState {
  bool enabled;
  std::size_t targets;
};
MPControlCommandState MPControlGetCommandState(MPControlCommand command);

// Which thread made a state change: the process's first thread, the thread that serves the main
// dispatch queue, or any other (which the framework does not allow).
enum MPControlThread : int { kMPControlNoChange, kMPControlFirstThread, kMPControlMainQueueThread, kMPControlOtherThread };
MPControlThread MPControlLastChangeThread(void);
// State changes made off the main thread since the process started.
std::size_t MPControlChangesOffMain(void);

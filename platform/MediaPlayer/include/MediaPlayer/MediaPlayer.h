// MediaPlayer stand-in: the Now Playing information centre and the remote command centre, held in
// memory. Every change is meant to be made on the main thread, as the framework asks. Here the
// main thread is the process's first thread (a host's own JavaScript thread runs its calls
// inline) or the stand-in thread that serves the main dispatch queue, one at a time, while it
// does (a host on any other thread gets there with dispatch_sync). As both can run at once, the
// centres guard their state with a lock; they count changes made on any other thread so that
// tests can catch them. Remote command handlers run on the framework's own command queue, never
// on the caller's thread.
//
// When a D-Bus session bus is reachable the centres are also published as an MPRIS player (see
// src/mpris.cpp); nothing here depends on it.
#pragma once

#include <Block.h>

#include <memory>
#include <vector>

#include "AppKit/AppKit.h"
#include "Foundation/Foundation.h"

// Now Playing information keys.
extern const char* const MPMediaItemPropertyTitle;
extern const char* const MPMediaItemPropertyArtist;
extern const char* const MPMediaItemPropertyAlbumTitle;
extern const char* const MPMediaItemPropertyPlaybackDuration;
extern const char* const MPMediaItemPropertyArtwork;
extern const char* const MPNowPlayingInfoPropertyElapsedPlaybackTime;
extern const char* const MPNowPlayingInfoPropertyPlaybackRate;
extern const char* const MPNowPlayingInfoPropertyDefaultPlaybackRate;
extern const char* const MPNowPlayingInfoPropertyMediaType;

typedef NSUInteger MPNowPlayingPlaybackState;
enum : MPNowPlayingPlaybackState {
  MPNowPlayingPlaybackStateUnknown = 0,
  MPNowPlayingPlaybackStatePlaying = 1,
  MPNowPlayingPlaybackStatePaused = 2,
  MPNowPlayingPlaybackStateStopped = 3,
  MPNowPlayingPlaybackStateInterrupted = 4,
};

typedef NSUInteger MPNowPlayingInfoMediaType;
enum : MPNowPlayingInfoMediaType {
  MPNowPlayingInfoMediaTypeNone = 0,
  MPNowPlayingInfoMediaTypeAudio = 1,
  MPNowPlayingInfoMediaTypeVideo = 2,
};

typedef NSInteger MPRemoteCommandHandlerStatus;
enum : MPRemoteCommandHandlerStatus {
  MPRemoteCommandHandlerStatusSuccess = 0,
  MPRemoteCommandHandlerStatusNoSuchContent = 100,
  MPRemoteCommandHandlerStatusNoActionableNowPlayingItem = 110,
  MPRemoteCommandHandlerStatusDeviceNotFound = 120,
  MPRemoteCommandHandlerStatusCommandFailed = 200,
};

class MPRemoteCommand;

class MPRemoteCommandEvent : public NSObject {
 public:
  MPRemoteCommandEvent(MPRemoteCommand* command, NSTimeInterval timestamp) : command_(command), timestamp_(timestamp) {}
  MPRemoteCommand* command() const { return command_; }
  // Seconds of a monotonic clock at which the event was sent.
  NSTimeInterval timestamp() const { return timestamp_; }

 private:
  MPRemoteCommand* command_;
  NSTimeInterval timestamp_;
};

class MPChangePlaybackPositionCommandEvent : public MPRemoteCommandEvent {
 public:
  MPChangePlaybackPositionCommandEvent(MPRemoteCommand* command, NSTimeInterval timestamp, NSTimeInterval position)
      : MPRemoteCommandEvent(command, timestamp), positionTime_(position) {}
  // The position asked for, in seconds; whatever the sender sent, unchecked.
  NSTimeInterval positionTime() const { return positionTime_; }

 private:
  NSTimeInterval positionTime_;
};

using MPRemoteCommandHandler = Block<MPRemoteCommandHandlerStatus(const MPRemoteCommandEvent* event)>;

// One command. Its handlers stay installed until removed; the command keeps each handler (and
// what the handler captured) alive until then.
class MPRemoteCommand : public NSObject {
 public:
  bool isEnabled() const;
  void setEnabled(bool enabled);
  // Returns the token that removeTarget: takes.
  NSObjectRef addTargetWithHandler(MPRemoteCommandHandler handler);
  // Removes the handler that the token stands for; an unknown token or nil is ignored.
  void removeTarget(const NSObjectRef& target);

  // Stand-in bookkeeping: the command's place in the centre's state.
  explicit MPRemoteCommand(int index) : index_(index) {}
  int indexForStandIn() const { return index_; }

 private:
  int index_;
};

class MPChangePlaybackPositionCommand : public MPRemoteCommand {
 public:
  using MPRemoteCommand::MPRemoteCommand;
};

class MPRemoteCommandCenter : public NSObject {
 public:
  static MPRemoteCommandCenter* sharedCommandCenter();
  MPRemoteCommand* playCommand() { return &play_; }
  MPRemoteCommand* pauseCommand() { return &pause_; }
  MPRemoteCommand* togglePlayPauseCommand() { return &toggle_; }
  MPRemoteCommand* previousTrackCommand() { return &previous_; }
  MPRemoteCommand* nextTrackCommand() { return &next_; }
  MPChangePlaybackPositionCommand* changePlaybackPositionCommand() { return &seek_; }

 private:
  MPRemoteCommand play_{0};
  MPRemoteCommand pause_{1};
  MPRemoteCommand toggle_{2};
  MPRemoteCommand previous_{3};
  MPRemoteCommand next_{4};
  MPChangePlaybackPositionCommand seek_{5};
};

class MPNowPlayingInfoCenter : public NSObject {
 public:
  static MPNowPlayingInfoCenter* defaultCenter();
  // A copy of the dictionary last set, or nil.
  std::shared_ptr<const NSDictionary> nowPlayingInfo() const;
  void setNowPlayingInfo(const std::shared_ptr<const NSDictionary>& info);
  MPNowPlayingPlaybackState playbackState() const;
  void setPlaybackState(MPNowPlayingPlaybackState state);
};

using MPMediaItemArtworkRequestHandler = Block<std::shared_ptr<const NSImage>(CGSize size)>;

class MPMediaItemArtwork : public NSObject {
 public:
  // alloc + initWithBoundsSize:requestHandler:. The handler is kept and asked for an image each
  // time one is wanted.
  static std::shared_ptr<const MPMediaItemArtwork> initWithBoundsSize(CGSize bounds,
                                                                      MPMediaItemArtworkRequestHandler handler);
  CGRect bounds() const { return {{0, 0}, bounds_}; }
  std::shared_ptr<const NSImage> imageWithSize(CGSize size) const;

  MPMediaItemArtwork(CGSize bounds, MPMediaItemArtworkRequestHandler handler)
      : bounds_(bounds), handler_(std::move(handler)) {}

 private:
  CGSize bounds_;
  MPMediaItemArtworkRequestHandler handler_;
};

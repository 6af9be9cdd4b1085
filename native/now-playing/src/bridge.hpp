// The native object behind each bridge that create() returns, and the record it shares with the
// remote-command handlers.
#pragma once

#include <MediaPlayer/MediaPlayer.h>
#include <node_api.h>

#include <memory>
#include <mutex>
#include <string>

#include "snapshot.hpp"

namespace now_playing {

// Shared by the bridge and every installed handler; it outlives the bridge while MediaPlayer
// still holds a handler.
struct CallbackState {
  std::mutex lock;
  napi_threadsafe_function threadsafeFunction = nullptr;  // guarded by lock
  bool disposed = false;                                  // guarded by lock
};

struct NowPlayingBridge {
  // Host thread only, or main-thread blocks while the host thread waits in RunOnMain.
  std::shared_ptr<CallbackState> callbackState = std::make_shared<CallbackState>();
  bool disposed = false;
  bool targetsRegistered = false;
  NSObjectRef playTarget;
  NSObjectRef pauseTarget;
  NSObjectRef toggleTarget;
  NSObjectRef previousTarget;
  NSObjectRef nextTarget;
  NSObjectRef seekTarget;
  std::string cachedArtworkPath;
  std::shared_ptr<const MPMediaItemArtwork> cachedArtwork;
  bool artworkLoadAttempted = false;
  // The environment whose teardown disposes the bridge; null once the hook is gone.
  napi_env env = nullptr;

  void Update(const Snapshot& snapshot);
  void Clear();
  void Dispose();
};

// Main thread (publish.cpp).
void RunOnMain(const Block<void()>& block);
void PublishOnMain(NowPlayingBridge& bridge, const Snapshot& snapshot);
void ClearOnMain(NowPlayingBridge& bridge);

// Remote commands (commands.cpp). The first two run on the main thread only.
void RegisterTargets(NowPlayingBridge& bridge);
void RemoveTargets(NowPlayingBridge& bridge);
void CallJavaScript(napi_env env, napi_value callback, void* context, void* data);

}  // namespace now_playing

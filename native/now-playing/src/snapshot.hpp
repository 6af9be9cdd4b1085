// One update's values, read and checked before anything is published.
#pragma once

#include <node_api.h>

#include <string>

namespace now_playing {

struct Snapshot {
  std::string title;
  std::string artist;
  std::string album;
  std::string artworkPath;
  double duration = 0;
  double position = 0;
  bool playing = false;
  bool canPrevious = false;
  bool canNext = false;
  bool canPlay = false;
  bool canPause = false;
  bool canSeek = false;
};

// Seven days: the longest duration or position a snapshot may hold, and the furthest a seek may go.
constexpr double kMaxSeconds = 604800;

// False, with nothing thrown, when any rule is broken.
bool ReadSnapshot(napi_env env, napi_value object, Snapshot& out);

}  // namespace now_playing

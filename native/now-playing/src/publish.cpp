// Everything that touches MediaPlayer or AppKit runs here, on the main thread.
#include <AppKit/AppKit.h>
#include <dispatch/dispatch.h>

#include <algorithm>

#include "bridge.hpp"

namespace now_playing {
namespace {

// The byte count is passed, so a NUL inside the text does not end it.
std::shared_ptr<const NSString> ToNSString(const std::string& bytes) {
  auto text = NSString::initWithBytes(bytes.data(), bytes.size(), NSUTF8StringEncoding);
  // Node-API hands out well-formed UTF-8, so this only guards against a nil in the dictionary.
  return text ? text : std::make_shared<const NSString>(std::string());
}

// Play and pause are never enabled together. While playing with canPause true and canPlay false,
// pause and toggle are on and play is off; once paused, all three are off.
void EnableCommands(const Snapshot& s) {
  MPRemoteCommandCenter* center = MPRemoteCommandCenter::sharedCommandCenter();
  center->playCommand()->setEnabled(s.canPlay && !s.playing);
  center->pauseCommand()->setEnabled(s.canPause && s.playing);
  center->togglePlayPauseCommand()->setEnabled(s.playing ? s.canPause : s.canPlay);
  center->previousTrackCommand()->setEnabled(s.canPrevious);
  center->nextTrackCommand()->setEnabled(s.canNext);
  // Without a duration there is no timeline to seek on.
  center->changePlaybackPositionCommand()->setEnabled(s.canSeek && s.duration > 0);
}

// Reads an artwork file at most once per path; a failure is remembered until the path changes or
// the bridge is cleared.
void RefreshArtwork(NowPlayingBridge& bridge, const std::string& path) {
  if (path != bridge.cachedArtworkPath) {
    bridge.cachedArtworkPath = path;
    bridge.cachedArtwork = nullptr;
    bridge.artworkLoadAttempted = false;
  }
  if (bridge.cachedArtworkPath.empty() || bridge.artworkLoadAttempted) return;
  // Set before loading, so that the early return below also counts as an attempt and later updates
  // do not read the file again.
  bridge.artworkLoadAttempted = true;
  std::shared_ptr<const NSImage> image = NSImage::initWithContentsOfFile(ToNSString(bridge.cachedArtworkPath));
  if (!image || image->size().width <= 0 || image->size().height <= 0) return;
  // The handler's copy of the pointer keeps the image alive as long as the artwork. It returns the
  // same image whatever size is asked for.
  bridge.cachedArtwork =
      MPMediaItemArtwork::initWithBoundsSize(image->size(), [image](CGSize) { return image; });
}

}  // namespace

// A dispatch_sync to the main queue from the main thread would deadlock, so there the block runs
// directly. Either way it has finished on return, which lets blocks refer to the caller's locals.
void RunOnMain(const Block<void()>& block) {
  if (NSThread::isMainThread()) {
    block();
  } else {
    dispatch_sync(dispatch_get_main_queue(), block);
  }
}

void PublishOnMain(NowPlayingBridge& bridge, const Snapshot& s) {
  RegisterTargets(bridge);
  EnableCommands(s);

  // Built anew each time and set as a whole, so a key left out, such as an empty album, does not
  // keep the previous track's value.
  auto info = NSMutableDictionary::dictionary();
  info->setObject(ToNSString(s.title), MPMediaItemPropertyTitle);
  info->setObject(ToNSString(s.artist), MPMediaItemPropertyArtist);
  if (!s.album.empty()) info->setObject(ToNSString(s.album), MPMediaItemPropertyAlbumTitle);
  if (s.duration > 0) {
    info->setObject(NSNumber::numberWithDouble(s.duration), MPMediaItemPropertyPlaybackDuration);
    // The snapshot may hold a position past the end: with duration 200, position 203 is published
    // as 200.
    info->setObject(NSNumber::numberWithDouble(std::clamp(s.position, 0.0, s.duration)),
                    MPNowPlayingInfoPropertyElapsedPlaybackTime);
  } else {
    info->setObject(NSNumber::numberWithInteger(0), MPNowPlayingInfoPropertyElapsedPlaybackTime);
  }
  // The system advances the elapsed time by this rate between updates, so a paused track needs 0
  // to stand still.
  info->setObject(NSNumber::numberWithDouble(s.playing ? 1.0 : 0.0), MPNowPlayingInfoPropertyPlaybackRate);
  info->setObject(NSNumber::numberWithDouble(1.0), MPNowPlayingInfoPropertyDefaultPlaybackRate);
  info->setObject(NSNumber::numberWithUnsignedInteger(MPNowPlayingInfoMediaTypeAudio),
                  MPNowPlayingInfoPropertyMediaType);
  RefreshArtwork(bridge, s.artworkPath);
  if (bridge.cachedArtwork) info->setObject(bridge.cachedArtwork, MPMediaItemPropertyArtwork);

  MPNowPlayingInfoCenter* center = MPNowPlayingInfoCenter::defaultCenter();
  center->setNowPlayingInfo(info);
  center->setPlaybackState(s.playing ? MPNowPlayingPlaybackStatePlaying : MPNowPlayingPlaybackStatePaused);
}

// Works whether or not anything was published, as RemoveTargets returns early when no handlers are
// registered. Dropping the artwork cache means the next publish reads the file again, even for the
// same path.
void ClearOnMain(NowPlayingBridge& bridge) {
  RemoveTargets(bridge);
  MPRemoteCommandCenter* commands = MPRemoteCommandCenter::sharedCommandCenter();
  commands->playCommand()->setEnabled(false);
  commands->pauseCommand()->setEnabled(false);
  commands->togglePlayPauseCommand()->setEnabled(false);
  commands->previousTrackCommand()->setEnabled(false);
  commands->nextTrackCommand()->setEnabled(false);
  commands->changePlaybackPositionCommand()->setEnabled(false);
  MPNowPlayingInfoCenter* center = MPNowPlayingInfoCenter::defaultCenter();
  center->setPlaybackState(MPNowPlayingPlaybackStateStopped);
  center->setNowPlayingInfo(nullptr);
  bridge.cachedArtworkPath.clear();
  bridge.cachedArtwork = nullptr;
  bridge.artworkLoadAttempted = false;
}

}  // namespace now_playing

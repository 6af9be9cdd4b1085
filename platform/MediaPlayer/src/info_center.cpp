/*
 * Holds the now-playing dictionary and playback state in the shared model, and builds artwork
 * objects that produce their image on request. Setters replace the values under the model's mutex,
 * then signal Changed once it is released; the bus thread later reads both values back in one
 * locked pass.
 */
#include "model.hpp"

const char* const MPMediaItemPropertyTitle = "MPMediaItemPropertyTitle";
const char* const MPMediaItemPropertyArtist = "MPMediaItemPropertyArtist";
const char* const MPMediaItemPropertyAlbumTitle = "MPMediaItemPropertyAlbumTitle";
const char* const MPMediaItemPropertyPlaybackDuration = "MPMediaItemPropertyPlaybackDuration";
const char* const MPMediaItemPropertyArtwork = "MPMediaItemPropertyArtwork";
const char* const MPNowPlayingInfoPropertyElapsedPlaybackTime = "MPNowPlayingInfoPropertyElapsedPlaybackTime";
const char* const MPNowPlayingInfoPropertyPlaybackRate = "MPNowPlayingInfoPropertyPlaybackRate";
const char* const MPNowPlayingInfoPropertyDefaultPlaybackRate = "MPNowPlayingInfoPropertyDefaultPlaybackRate";
const char* const MPNowPlayingInfoPropertyMediaType = "MPNowPlayingInfoPropertyMediaType";

using mediaplayer::TheModel;

MPNowPlayingInfoCenter* MPNowPlayingInfoCenter::defaultCenter() {
  static MPNowPlayingInfoCenter* center = new MPNowPlayingInfoCenter;
  mediaplayer::StartPublishing();
  return center;
}

// The setter swaps in a new dictionary and never edits the stored one, so a caller's snapshot
// stays as it was.
std::shared_ptr<const NSDictionary> MPNowPlayingInfoCenter::nowPlayingInfo() const {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  return model.info;
}

void MPNowPlayingInfoCenter::setNowPlayingInfo(const std::shared_ptr<const NSDictionary>& info) {
  // The property copies: later changes to a mutable dictionary do not reach the centre.
  std::shared_ptr<const NSDictionary> copy = info ? std::make_shared<const NSDictionary>(*info) : nullptr;
  auto& model = TheModel();
  {
    std::lock_guard lock(model.mutex);
    mediaplayer::NoteChange(model);
    copy.swap(model.info);
    // Positions are extrapolated from this moment: elapsed 30 at rate 1 reads as 35 five seconds
    // later, so the stamp must change together with the dictionary.
    model.infoTime = std::chrono::steady_clock::now();
  }
  copy = nullptr;  // the old dictionary, released outside the lock
  mediaplayer::Changed(model);
}

MPNowPlayingPlaybackState MPNowPlayingInfoCenter::playbackState() const {
  auto& model = TheModel();
  std::lock_guard lock(model.mutex);
  return model.playbackState;
}

// Leaves infoTime and the dictionary's rate alone, so the extrapolated position follows the last
// published rate, not this state.
void MPNowPlayingInfoCenter::setPlaybackState(MPNowPlayingPlaybackState state) {
  auto& model = TheModel();
  {
    std::lock_guard lock(model.mutex);
    mediaplayer::NoteChange(model);
    model.playbackState = state;
  }
  mediaplayer::Changed(model);
}

std::shared_ptr<const MPMediaItemArtwork> MPMediaItemArtwork::initWithBoundsSize(
    CGSize bounds, MPMediaItemArtworkRequestHandler handler) {
  // Refusing an empty handler here lets imageWithSize call it without a check.
  if (!handler) return nullptr;
  return std::make_shared<const MPMediaItemArtwork>(bounds, std::move(handler));
}

// Nothing is cached: the handler runs on the calling thread at every request, which includes the
// bus thread each time it reads the centres.
std::shared_ptr<const NSImage> MPMediaItemArtwork::imageWithSize(CGSize size) const { return handler_(size); }

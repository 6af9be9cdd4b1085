// AVFoundation stand-in: URL assets and a reader that decodes an asset's audio with FFmpeg.
#pragma once

#include <exception>
#include <memory>
#include <string>
#include <vector>

#include "CoreMedia/CoreMedia.h"
#include "Foundation/Foundation.h"

extern const char* const AVURLAssetPreferPreciseDurationAndTimingKey;

// Swift's bridged form of errors in AVFoundationErrorDomain.
class AVError : public std::exception {
 public:
  enum Code : int64_t {
    unknown = -11800,
    decodeFailed = -11821,
    fileFormatNotRecognized = -11828,
    failedToLoadMediaData = -11849,
  };
  AVError(Code code, std::string description);
  Code code() const { return code_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Code code_;
  std::string description_;
};

class AVAsset : public NSObject {};

// Opening is lazy, as in the framework: nothing touches the file until it is read.
class AVURLAsset : public AVAsset {
 public:
  AVURLAsset(std::shared_ptr<const NSURL> URL, std::shared_ptr<const NSDictionary> options);
  const std::shared_ptr<const NSURL>& URL() const { return url_; }
  bool prefersPreciseDurationAndTiming() const { return precise_; }

 private:
  std::shared_ptr<const NSURL> url_;
  bool precise_ = false;
};

// Decodes the asset's best audio track to mono 32-bit float at a chosen sample rate.
// Construction opens the file and throws CocoaError (missing or unreadable file) or AVError (no
// audio in it). Damaged packets are skipped, as players do; a track whose packets yield no audio
// at all throws AVError(decodeFailed) at its end.
class AVAssetReader {
 public:
  AVAssetReader(const AVURLAsset& asset, int outputSampleRate);
  ~AVAssetReader();
  AVAssetReader(const AVAssetReader&) = delete;
  AVAssetReader& operator=(const AVAssetReader&) = delete;

  // Replaces `samples` with the next decoded samples; false once the track is exhausted.
  bool copyNextSampleBuffer(std::vector<float>& samples);
  int outputSampleRate() const { return rate_; }
  // The container's duration, or invalid when it does not say.
  CMTime duration() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
  int rate_;
};

/*
 * Builds the error value and the URL asset. The asset's constructor only stores its URL and reads
 * one option, so a bad path goes unnoticed until a reader opens it.
 */
#include "AVFoundation/AVFoundation.h"

const char* const AVURLAssetPreferPreciseDurationAndTimingKey = "AVURLAssetPreferPreciseDurationAndTimingKey";

AVError::AVError(Code code, std::string description) : code_(code), description_(std::move(description)) {}

AVURLAsset::AVURLAsset(std::shared_ptr<const NSURL> URL, std::shared_ptr<const NSDictionary> options)
    : url_(std::move(URL)) {
  if (!url_) throw NSException("NSInvalidArgumentException", "AVURLAsset needs a URL");
  if (options) {
    auto n = std::dynamic_pointer_cast<const NSNumber>(options->objectForKey(AVURLAssetPreferPreciseDurationAndTimingKey));
    // A missing key or a value of another type than NSNumber leaves the preference false.
    precise_ = n && n->boolValue();
  }
}

// The scaler's configuration: which sizes and factors it takes, and the buffers it wants.
#include <VideoToolbox/VideoToolbox.h>

#include <cmath>

#include "control_state.hpp"

namespace {

// The factors the scaler has filters for, and the frame sizes it takes.
constexpr float kFactors[] = {1.5f, 2.0f, 4.0f};
constexpr long kSmallestSide = 64;
constexpr long kLargestSide = 4096;

long scaled(long side, float factor) { return long(std::llround(float(side) * factor)); }

}  // namespace

bool VTLowLatencySuperResolutionScalerConfiguration::isSupported() { return vt::controlSupported(); }

std::shared_ptr<const VTLowLatencySuperResolutionScalerConfiguration>
VTLowLatencySuperResolutionScalerConfiguration::initWithFrameWidth(long frameWidth, long frameHeight,
                                                                   float scaleFactor) {
  bool known = false;
  for (float f : kFactors) known = known || f == scaleFactor;
  if (!known || vt::controlRefuses(scaleFactor)) return nullptr;
  if (frameWidth < kSmallestSide || frameHeight < kSmallestSide || frameWidth > kLargestSide ||
      frameHeight > kLargestSide) {
    return nullptr;
  }
  return std::make_shared<const VTLowLatencySuperResolutionScalerConfiguration>(frameWidth, frameHeight, scaleFactor);
}

long VTLowLatencySuperResolutionScalerConfiguration::outputWidth() const { return scaled(frameWidth_, scaleFactor_); }
long VTLowLatencySuperResolutionScalerConfiguration::outputHeight() const { return scaled(frameHeight_, scaleFactor_); }

// The source buffer names its format in a list and leaves the surface properties to the caller;
// the destination names one format and asks for a surface itself.
std::shared_ptr<const NSDictionary> VTLowLatencySuperResolutionScalerConfiguration::sourcePixelBufferAttributes()
    const {
  auto formats = NSMutableArray::array();
  formats->addObject(NSNumber::numberWithInteger(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange));
  auto attributes = NSMutableDictionary::dictionary();
  attributes->setObject(formats, kCVPixelBufferPixelFormatTypeKey);
  attributes->setObject(NSNumber::numberWithInteger(frameWidth_), kCVPixelBufferWidthKey);
  attributes->setObject(NSNumber::numberWithInteger(frameHeight_), kCVPixelBufferHeightKey);
  attributes->setObject(NSNumber::numberWithInteger(64), kCVPixelBufferBytesPerRowAlignmentKey);
  return attributes;
}

std::shared_ptr<const NSDictionary> VTLowLatencySuperResolutionScalerConfiguration::destinationPixelBufferAttributes()
    const {
  auto attributes = NSMutableDictionary::dictionary();
  attributes->setObject(NSNumber::numberWithInteger(kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange),
                        kCVPixelBufferPixelFormatTypeKey);
  attributes->setObject(NSNumber::numberWithInteger(outputWidth()), kCVPixelBufferWidthKey);
  attributes->setObject(NSNumber::numberWithInteger(outputHeight()), kCVPixelBufferHeightKey);
  attributes->setObject(NSMutableDictionary::dictionary(), kCVPixelBufferIOSurfacePropertiesKey);
  attributes->setObject(NSNumber::numberWithInteger(64), kCVPixelBufferBytesPerRowAlignmentKey);
  return attributes;
}

// VideoToolbox stand-in: the frame processor with its low-latency super-resolution scaler. The
// Objective-C classes are C++ classes with the framework's names, made as the framework makes them
// (alloc/init becomes a static init... returning null where init returns nil); methods that Swift
// imports as throwing throw NSError instead of filling an NSError** out-parameter, as in the
// Foundation stand-in.
#pragma once

#include <CoreMedia/CoreMedia.h>
#include <CoreVideo/CoreVideo.h>
#include <Foundation/Foundation.h>

#include <memory>

extern const char* const VTFrameProcessorErrorDomain;
enum VTFrameProcessorError : int64_t {
  VTFrameProcessorErrorUnknown = -19730,
  VTFrameProcessorErrorUnsupportedResolution = -19731,
  VTFrameProcessorErrorSessionNotStarted = -19732,
  VTFrameProcessorErrorSessionAlreadyActive = -19733,
  VTFrameProcessorErrorInitializationFailed = -19736,
  VTFrameProcessorErrorUnsupportedInput = -19737,
  VTFrameProcessorErrorProcessingError = -19740,
  VTFrameProcessorErrorInvalidParameterError = -19741,
};

// What a processor session runs; each kind of processing has its own configuration class.
class VTFrameProcessorConfiguration : public NSObject {
 public:
  virtual std::shared_ptr<const NSDictionary> sourcePixelBufferAttributes() const = 0;
  virtual std::shared_ptr<const NSDictionary> destinationPixelBufferAttributes() const = 0;
};

// Upscales frames of one size by one factor. Source and destination buffers are two-plane 4:2:0.
class VTLowLatencySuperResolutionScalerConfiguration : public VTFrameProcessorConfiguration {
 public:
  // Whether this machine can run the scaler at all.
  static bool isSupported();
  // Null when the scaler cannot run at this size and factor.
  static std::shared_ptr<const VTLowLatencySuperResolutionScalerConfiguration> initWithFrameWidth(long frameWidth,
                                                                                                 long frameHeight,
                                                                                                 float scaleFactor);
  long frameWidth() const { return frameWidth_; }
  long frameHeight() const { return frameHeight_; }
  float scaleFactor() const { return scaleFactor_; }
  // The destination size: each side times the factor in single precision, halves rounded up.
  long outputWidth() const;
  long outputHeight() const;
  std::shared_ptr<const NSDictionary> sourcePixelBufferAttributes() const override;
  std::shared_ptr<const NSDictionary> destinationPixelBufferAttributes() const override;

  VTLowLatencySuperResolutionScalerConfiguration(long frameWidth, long frameHeight, float scaleFactor)
      : frameWidth_(frameWidth), frameHeight_(frameHeight), scaleFactor_(scaleFactor) {}

 private:
  long frameWidth_;
  long frameHeight_;
  float scaleFactor_;
};

// One picture and its time; the buffer (retained here) must be backed by an IOSurface.
class VTFrameProcessorFrame : public NSObject {
 public:
  static std::shared_ptr<const VTFrameProcessorFrame> initWithBuffer(CVPixelBufferRef buffer,
                                                                    CMTime presentationTimeStamp);
  CVPixelBufferRef buffer() const { return buffer_; }
  CMTime presentationTimeStamp() const { return presentationTimeStamp_; }

  VTFrameProcessorFrame(CVPixelBufferRef buffer, CMTime presentationTimeStamp);
  ~VTFrameProcessorFrame() override;
  VTFrameProcessorFrame(const VTFrameProcessorFrame&) = delete;
  VTFrameProcessorFrame& operator=(const VTFrameProcessorFrame&) = delete;

 private:
  CVPixelBufferRef buffer_;
  CMTime presentationTimeStamp_;
};

class VTFrameProcessorParameters : public NSObject {};

class VTLowLatencySuperResolutionScalerParameters : public VTFrameProcessorParameters {
 public:
  // Null when either frame is missing.
  static std::shared_ptr<const VTLowLatencySuperResolutionScalerParameters> initWithSourceFrame(
      std::shared_ptr<const VTFrameProcessorFrame> sourceFrame,
      std::shared_ptr<const VTFrameProcessorFrame> destinationFrame);
  const std::shared_ptr<const VTFrameProcessorFrame>& sourceFrame() const { return sourceFrame_; }
  const std::shared_ptr<const VTFrameProcessorFrame>& destinationFrame() const { return destinationFrame_; }

  VTLowLatencySuperResolutionScalerParameters(std::shared_ptr<const VTFrameProcessorFrame> sourceFrame,
                                              std::shared_ptr<const VTFrameProcessorFrame> destinationFrame)
      : sourceFrame_(std::move(sourceFrame)), destinationFrame_(std::move(destinationFrame)) {}

 private:
  std::shared_ptr<const VTFrameProcessorFrame> sourceFrame_;
  std::shared_ptr<const VTFrameProcessorFrame> destinationFrame_;
};

class SuperResolutionSession;

// Runs one session at a time. processWithParameters blocks until the destination is written; one
// call at a time per processor.
class VTFrameProcessor : public NSObject {
 public:
  VTFrameProcessor();
  ~VTFrameProcessor() override;
  VTFrameProcessor(const VTFrameProcessor&) = delete;
  VTFrameProcessor& operator=(const VTFrameProcessor&) = delete;

  // Throws NSError (VTFrameProcessorErrorDomain) when the session cannot start.
  void startSessionWithConfiguration(const std::shared_ptr<const VTFrameProcessorConfiguration>& configuration);
  // Throws NSError when the parameters do not fit the session or processing fails.
  void processWithParameters(const std::shared_ptr<const VTFrameProcessorParameters>& parameters);
  // Ends the session and frees what it held; harmless without one.
  void endSession();

 private:
  std::unique_ptr<SuperResolutionSession> session_;
};

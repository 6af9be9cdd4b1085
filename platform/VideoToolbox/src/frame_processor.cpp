// The frame processor: a session runs the super-resolution scaler on IOSurface-backed buffers.
#include <VideoToolbox/VideoToolbox.h>

#include "control_state.hpp"
#include "session.hpp"

const char* const VTFrameProcessorErrorDomain = "VTFrameProcessorErrorDomain";

namespace {

[[noreturn]] void raise(VTFrameProcessorError code, const char* description) {
  throw NSError(VTFrameProcessorErrorDomain, code, description);
}

// Video and full range both pass, since they differ in the meaning of the sample values and not in
// the plane layout.
bool isTwoPlane420(CVPixelBufferRef buffer) {
  const OSType format = CVPixelBufferGetPixelFormatType(buffer);
  return format == kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange ||
         format == kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
}

// Keeps a buffer's base address locked for one scope.
class BaseAddressLock {
 public:
  BaseAddressLock(CVPixelBufferRef buffer, CVPixelBufferLockFlags flags) : buffer_(buffer), flags_(flags) {
    // The outcome is kept rather than thrown, so the caller must ask locked() before touching the
    // planes. The destructor unlocks only what was locked, with the same flags, as Core Video
    // requires.
    locked_ = CVPixelBufferLockBaseAddress(buffer, flags) == kCVReturnSuccess;
  }
  ~BaseAddressLock() {
    if (locked_) CVPixelBufferUnlockBaseAddress(buffer_, flags_);
  }
  // A copy would unlock the same buffer a second time.
  BaseAddressLock(const BaseAddressLock&) = delete;
  BaseAddressLock& operator=(const BaseAddressLock&) = delete;
  bool locked() const { return locked_; }

 private:
  CVPixelBufferRef buffer_;
  CVPixelBufferLockFlags flags_;
  bool locked_;
};

// Describes one plane without copying pixels. The address is valid only while the buffer's base
// address is locked, so the result must not outlive the BaseAddressLock.
template <typename Plane, typename Byte>
Plane planeOf(CVPixelBufferRef buffer, size_t plane) {
  return Plane{static_cast<Byte*>(CVPixelBufferGetBaseAddressOfPlane(buffer, plane)),
               std::ptrdiff_t(CVPixelBufferGetBytesPerRowOfPlane(buffer, plane)),
               int(CVPixelBufferGetWidthOfPlane(buffer, plane)), int(CVPixelBufferGetHeightOfPlane(buffer, plane))};
}

}  // namespace

VTFrameProcessorFrame::VTFrameProcessorFrame(CVPixelBufferRef buffer, CMTime presentationTimeStamp)
    : buffer_(CVPixelBufferRetain(buffer)), presentationTimeStamp_(presentationTimeStamp) {}

VTFrameProcessorFrame::~VTFrameProcessorFrame() { CVPixelBufferRelease(buffer_); }

std::shared_ptr<const VTFrameProcessorFrame> VTFrameProcessorFrame::initWithBuffer(CVPixelBufferRef buffer,
                                                                                  CMTime presentationTimeStamp) {
  // The null test comes first, so the surface is asked only of a real buffer. Failure is a null
  // result here, not an exception.
  if (buffer == nullptr || CVPixelBufferGetIOSurface(buffer) == nullptr) return nullptr;
  return std::make_shared<const VTFrameProcessorFrame>(buffer, presentationTimeStamp);
}

std::shared_ptr<const VTLowLatencySuperResolutionScalerParameters>
VTLowLatencySuperResolutionScalerParameters::initWithSourceFrame(
    std::shared_ptr<const VTFrameProcessorFrame> sourceFrame,
    std::shared_ptr<const VTFrameProcessorFrame> destinationFrame) {
  // Refusing missing frames here lets processWithParameters use both frames without testing them.
  if (!sourceFrame || !destinationFrame) return nullptr;
  return std::make_shared<const VTLowLatencySuperResolutionScalerParameters>(std::move(sourceFrame),
                                                                            std::move(destinationFrame));
}

VTFrameProcessor::VTFrameProcessor() = default;
VTFrameProcessor::~VTFrameProcessor() = default;

void VTFrameProcessor::startSessionWithConfiguration(
    const std::shared_ptr<const VTFrameProcessorConfiguration>& configuration) {
  if (session_) raise(VTFrameProcessorErrorSessionAlreadyActive, "a session is already running");
  // The cast gives null for a null pointer as well as for another kind of configuration, so one
  // test covers both.
  auto scaler = std::dynamic_pointer_cast<const VTLowLatencySuperResolutionScalerConfiguration>(configuration);
  if (!scaler) raise(VTFrameProcessorErrorInvalidParameterError, "not a configuration this processor runs");
  // May block the calling thread for as long as the step is held. The session is created only
  // afterwards, so a failed start leaves none behind and can be tried again.
  if (vt::controlPassGate(kVTControlStartSession)) {
    raise(VTFrameProcessorErrorInitializationFailed, "the session could not start");
  }
  session_ = std::make_unique<SuperResolutionSession>(int(scaler->frameWidth()), int(scaler->frameHeight()),
                                                      int(scaler->outputWidth()), int(scaler->outputHeight()),
                                                      scaler->scaleFactor());
}

void VTFrameProcessor::processWithParameters(const std::shared_ptr<const VTFrameProcessorParameters>& parameters) {
  if (!session_) raise(VTFrameProcessorErrorSessionNotStarted, "no session is running");
  auto scaler = std::dynamic_pointer_cast<const VTLowLatencySuperResolutionScalerParameters>(parameters);
  if (!scaler) raise(VTFrameProcessorErrorInvalidParameterError, "not parameters this session runs");
  CVPixelBufferRef source = scaler->sourceFrame()->buffer();
  CVPixelBufferRef destination = scaler->destinationFrame()->buffer();
  // Sizes must match exactly, as nothing is cropped or padded. A session for 640 x 360 at factor
  // 1.5 takes only a 960 x 540 destination.
  if (!isTwoPlane420(source) || !isTwoPlane420(destination) ||
      CVPixelBufferGetWidth(source) != size_t(session_->inWidth()) ||
      CVPixelBufferGetHeight(source) != size_t(session_->inHeight()) ||
      CVPixelBufferGetWidth(destination) != size_t(session_->outWidth()) ||
      CVPixelBufferGetHeight(destination) != size_t(session_->outHeight())) {
    raise(VTFrameProcessorErrorUnsupportedInput, "the frames do not fit the session");
  }
  // Recorded before the gate, so a frame that is held or made to fail still counts, while one
  // refused by the checks above does not.
  vt::controlRecordFrame(scaler->sourceFrame()->presentationTimeStamp());
  if (vt::controlPassGate(kVTControlProcess)) raise(VTFrameProcessorErrorProcessingError, "processing failed");

  // Locked only after the gate, so no buffer stays locked while a test holds the step. If a later
  // step throws, the destructors release whichever locks were taken.
  BaseAddressLock in(source, kCVPixelBufferLock_ReadOnly);
  BaseAddressLock out(destination, 0);
  if (!in.locked() || !out.locked()) raise(VTFrameProcessorErrorProcessingError, "a buffer could not be locked");
  // Plane 0 is luma and plane 1 the interleaved chroma at half size in each direction.
  session_->scale(planeOf<vt::SourcePlane, const std::uint8_t>(source, 0),
                  planeOf<vt::SourcePlane, const std::uint8_t>(source, 1),
                  planeOf<vt::DestinationPlane, std::uint8_t>(destination, 0),
                  planeOf<vt::DestinationPlane, std::uint8_t>(destination, 1));
}

// Does nothing when no session is running. Afterwards startSessionWithConfiguration is accepted
// again.
void VTFrameProcessor::endSession() { session_.reset(); }

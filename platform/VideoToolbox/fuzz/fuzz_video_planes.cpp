// The video scaler's planes at the edges: pixel buffers of any size, format and row alignment,
// and sessions as the addon opens them (the configuration's buffers, a host's I420 or NV12 frame
// copied in by the buffer's own strides, one frame scaled), sometimes with buffers that do not fit
// the session. The scaler must refuse what does not fit and stay inside its planes.
//
// Input: a 16-byte header, then the frame's bytes.
//   session: [0] even, [1..2] width, [3..4] height (little-endian), [5] factor, [6] misfit,
//            [7] I420 when odd, [8] alignment given when odd, [9..16] alignment
//   buffer:  [0] odd, [1..2] width, [3..4] height, [5] format, [6] surface when odd, [7] alignment
//            given when odd, [8..15] alignment
#include <CoreVideo/CoreVideo.h>
#include <VideoToolbox/VideoToolbox.h>

#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>
#include <vector>

namespace {

// The header's fields, zero past the end of a short input.
class Header {
 public:
  Header(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint64_t get(size_t at, size_t bytes) const {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= uint64_t(at + i < size_ ? data_[at + i] : 0) << (8 * i);
    return value;
  }

 private:
  const uint8_t* data_;
  size_t size_;
};

constexpr size_t kHeaderBytes = 17;

// Frames whose output is larger than this only open and close a session: scaling them would
// take the fuzzer's time from the edges it is here for.
constexpr long kLargestScaledOutput = 1L << 20;

CVPixelBufferRef Make(const std::shared_ptr<const NSDictionary>& attributes, size_t width, size_t height,
                      std::optional<int64_t> alignment) {
  // As the addon makes its buffers: the configuration's attributes, its size, a surface.
  auto dictionary = NSMutableDictionary::dictionary();
  if (attributes) {
    for (const auto& [key, value] : attributes->entries()) dictionary->setObject(value, key);
  }
  dictionary->setObject(NSNumber::numberWithInteger(int64_t(width)), kCVPixelBufferWidthKey);
  dictionary->setObject(NSNumber::numberWithInteger(int64_t(height)), kCVPixelBufferHeightKey);
  if (alignment) dictionary->setObject(NSNumber::numberWithInteger(*alignment), kCVPixelBufferBytesPerRowAlignmentKey);
  NSObjectRef format = dictionary->objectForKey(kCVPixelBufferPixelFormatTypeKey);
  if (auto list = std::dynamic_pointer_cast<const NSArray>(format)) {
    format = list->count() > 0 ? list->objectAtIndex(0) : nullptr;
  }
  OSType pixelFormat = 0;
  if (auto value = std::dynamic_pointer_cast<const NSNumber>(format)) pixelFormat = OSType(value->integerValue());
  if (!dictionary->objectForKey(kCVPixelBufferIOSurfacePropertiesKey)) {
    dictionary->setObject(NSMutableDictionary::dictionary(), kCVPixelBufferIOSurfacePropertiesKey);
  }
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferCreate(kCFAllocatorDefault, width, height, pixelFormat, dictionary.get(), &buffer) != kCVReturnSuccess) {
    return nullptr;
  }
  return buffer;
}

// Touches the first and last byte of every row of both planes, by the buffer's own geometry.
void TouchPlanes(CVPixelBufferRef buffer) {
  if (CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) __builtin_trap();
  for (size_t p = 0; p < CVPixelBufferGetPlaneCount(buffer); ++p) {
    auto* base = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, p));
    const size_t stride = CVPixelBufferGetBytesPerRowOfPlane(buffer, p);
    const size_t rowBytes = CVPixelBufferGetWidthOfPlane(buffer, p) * (p == 0 ? 1 : 2);
    if (base == nullptr || stride < rowBytes) __builtin_trap();
    for (size_t y = 0; y < CVPixelBufferGetHeightOfPlane(buffer, p); ++y) {
      base[y * stride] ^= 1;
      base[y * stride + rowBytes - 1] ^= 1;
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

// The host's packed frame (I420: Y, Cb, Cr; NV12: Y, CbCr) into the source buffer, row by row.
void CopyFrame(CVPixelBufferRef buffer, const std::vector<uint8_t>& frame, bool i420) {
  const size_t w = CVPixelBufferGetWidth(buffer), h = CVPixelBufferGetHeight(buffer);
  const size_t cw = (w + 1) / 2, ch = (h + 1) / 2;
  if (frame.size() < w * h + 2 * cw * ch || CVPixelBufferLockBaseAddress(buffer, 0) != kCVReturnSuccess) return;
  auto* luma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 0));
  auto* chroma = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(buffer, 1));
  const size_t lumaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 0);
  const size_t chromaStride = CVPixelBufferGetBytesPerRowOfPlane(buffer, 1);
  for (size_t y = 0; y < h; ++y) std::memcpy(luma + y * lumaStride, frame.data() + y * w, w);
  const uint8_t* input = frame.data() + w * h;
  for (size_t i = 0; i < ch; ++i) {
    uint8_t* row = chroma + i * chromaStride;
    if (i420) {
      for (size_t j = 0; j < cw; ++j) {
        row[2 * j] = input[i * cw + j];
        row[2 * j + 1] = input[cw * ch + i * cw + j];
      }
    } else {
      std::memcpy(row, input + 2 * cw * i, 2 * cw);
    }
  }
  CVPixelBufferUnlockBaseAddress(buffer, 0);
}

void Session(const Header& header, std::vector<uint8_t> frame) {
  const long width = long(header.get(1, 2));
  const long height = long(header.get(3, 2));
  const float kFactors[] = {1.5f, 2.0f, 4.0f, 1.0f, 3.0f, 0.0f, -2.0f};
  const float factor = kFactors[header.get(5, 1) % std::size(kFactors)];
  auto configuration = VTLowLatencySuperResolutionScalerConfiguration::initWithFrameWidth(width, height, factor);
  if (!configuration) return;
  if (configuration->outputWidth() < width || configuration->outputHeight() < height) __builtin_trap();

  // Now and then a buffer one pixel off the session's size, or one without a surface.
  const uint64_t misfit = header.get(6, 1) % 8;
  const size_t sourceWidth = size_t(width) + (misfit == 1);
  const size_t destinationHeight = size_t(configuration->outputHeight()) - (misfit == 2);
  std::optional<int64_t> alignment;
  if (header.get(8, 1) & 1) alignment = int64_t(header.get(9, 8));
  CVPixelBufferRef source =
      Make(misfit == 3 ? nullptr : configuration->sourcePixelBufferAttributes(), sourceWidth, size_t(height), alignment);
  CVPixelBufferRef destination = Make(configuration->destinationPixelBufferAttributes(),
                                      size_t(configuration->outputWidth()), destinationHeight, alignment);
  const bool i420 = header.get(7, 1) & 1;
  if (source && destination &&
      configuration->outputWidth() * configuration->outputHeight() <= kLargestScaledOutput) {
    TouchPlanes(source);
    TouchPlanes(destination);
    // Short frames are repeated to the size a host's frame has; the addon refuses them.
    const size_t needed = sourceWidth * size_t(height) * 2;
    if (!frame.empty()) {
      for (size_t i = frame.size(); i < needed; ++i) frame.push_back(frame[i % frame.size()]);
    }
    CopyFrame(source, frame, i420);
    VTFrameProcessor processor;
    try {
      processor.startSessionWithConfiguration(configuration);
      auto parameters = VTLowLatencySuperResolutionScalerParameters::initWithSourceFrame(
          VTFrameProcessorFrame::initWithBuffer(source, CMTimeMake(0, 30)),
          VTFrameProcessorFrame::initWithBuffer(destination, CMTimeMake(0, 30)));
      if (parameters) processor.processWithParameters(parameters);
      if (misfit == 1 || misfit == 2) __builtin_trap();  // a buffer that does not fit was taken
    } catch (const NSError&) {
    }
    processor.endSession();
  }
  CVPixelBufferRelease(source);
  CVPixelBufferRelease(destination);
}

// A buffer of any size, format and alignment, as CoreVideo makes it.
void Buffer(const Header& header) {
  const size_t width = size_t(header.get(1, 2) % 16401);
  const size_t height = size_t(header.get(3, 2) % 16401);
  const OSType kFormats[] = {kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange,
                             kCVPixelFormatType_420YpCbCr8BiPlanarFullRange, 0, FourCharCodeFromString("BGRA")};
  const OSType format = kFormats[header.get(5, 1) % std::size(kFormats)];
  auto attributes = NSMutableDictionary::dictionary();
  if (header.get(6, 1) & 1) attributes->setObject(NSMutableDictionary::dictionary(), kCVPixelBufferIOSurfacePropertiesKey);
  if (header.get(7, 1) & 1) {
    attributes->setObject(NSNumber::numberWithInteger(int64_t(header.get(8, 8))), kCVPixelBufferBytesPerRowAlignmentKey);
  }
  CVPixelBufferRef buffer = nullptr;
  if (CVPixelBufferCreate(kCFAllocatorDefault, width, height, format, attributes.get(), &buffer) == kCVReturnSuccess) {
    TouchPlanes(buffer);
    CVPixelBufferRelease(buffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const Header header(data, size);
  if (header.get(0, 1) & 1) {
    Buffer(header);
  } else {
    Session(header, size > kHeaderBytes ? std::vector<uint8_t>(data + kHeaderBytes, data + size) : std::vector<uint8_t>());
  }
  return 0;
}

// Pixel buffers of the two-plane 4:2:0 formats. Rows are aligned to 64 bytes and always padded
// past the picture; with IOSurface properties the memory is a surface, else plain heap memory.
#include <CoreVideo/CoreVideo.h>
#include <CoreVideo/TestControl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

const char* const kCVPixelBufferPixelFormatTypeKey = "PixelFormatType";
const char* const kCVPixelBufferWidthKey = "Width";
const char* const kCVPixelBufferHeightKey = "Height";
const char* const kCVPixelBufferIOSurfacePropertiesKey = "IOSurfaceProperties";
const char* const kCVPixelBufferBytesPerRowAlignmentKey = "BytesPerRowAlignment";

const char* const kCVImageBufferYCbCrMatrixKey = "CVImageBufferYCbCrMatrix";
// The matrix, primaries and transfer function constants for 709 share one string, so a value has
// meaning only together with its key.
const char* const kCVImageBufferYCbCrMatrix_ITU_R_709_2 = "ITU_R_709_2";
const char* const kCVImageBufferYCbCrMatrix_ITU_R_601_4 = "ITU_R_601_4";
const char* const kCVImageBufferColorPrimariesKey = "CVImageBufferColorPrimaries";
const char* const kCVImageBufferColorPrimaries_ITU_R_709_2 = "ITU_R_709_2";
const char* const kCVImageBufferColorPrimaries_SMPTE_C = "SMPTE_C";
const char* const kCVImageBufferTransferFunctionKey = "CVImageBufferTransferFunction";
const char* const kCVImageBufferTransferFunction_ITU_R_709_2 = "ITU_R_709_2";

struct Attachment {
  std::string value;
  CVAttachmentMode mode;
};

// The creator holds the first reference. Format, geometry and storage are set during creation and
// only read afterwards; the reference count, the lock count and the attachments are what change
// later, so those are atomic or under the mutex.
struct __CVBuffer {
  std::atomic<long> references{1};
  size_t width = 0;
  size_t height = 0;
  OSType pixelFormat = 0;
  IOSurfaceRef surface = nullptr;     // owned; null for heap memory
  unsigned char* memory = nullptr;    // owned when there is no surface
  size_t planeWidth[2] = {};
  size_t planeHeight[2] = {};
  size_t bytesPerRow[2] = {};
  size_t offset[2] = {};
  // Locks nest: base addresses are available until each lock has been matched by an unlock.
  std::atomic<int> locks{0};
  std::mutex attachmentsMutex;
  std::map<std::string, Attachment> attachments;
};

namespace {

// Remaining successful creations; -1 means no limit.
std::atomic<long> failAfter{-1};
std::atomic<size_t> liveBuffers{0};

constexpr size_t kRowAlignment = 64;

// Integer division rounds up to a multiple of `to`: 642 to 64 gives 705 / 64 * 64 = 704.
size_t roundUp(size_t value, size_t to) { return (value + to - 1) / to * to; }

// At least one byte of padding per row, so a copy that ignores the stride shows.
size_t paddedRow(size_t bytes, size_t alignment) { return roundUp(bytes + 1, alignment); }

// Takes one creation from the budget. With a budget of 1 the first call lowers it to 0 and
// succeeds, and the next sees 0 and fails; 0 is never lowered further, so failures continue until
// the control is set again.
bool allowCreate() {
  long budget = failAfter.load();
  while (budget >= 0) {
    if (budget == 0) return false;
    // A failed exchange reloads `budget`, so the loop decides again on the current value and two
    // threads cannot both spend the last creation.
    if (failAfter.compare_exchange_weak(budget, budget - 1)) return true;
  }
  return true;
}

// Gives the row alignment to use, falling back to 64 when the attribute is absent or not a number.
// A request is raised to the next power of two within 64 to 4096: 16 gives 64, 100 gives 128,
// 10000 gives 4096.
size_t alignmentFrom(CVPixelBufferAttributes attributes) {
  if (attributes == nullptr) return kRowAlignment;
  auto number = std::dynamic_pointer_cast<const NSNumber>(attributes->objectForKey(kCVPixelBufferBytesPerRowAlignmentKey));
  if (!number) return kRowAlignment;
  const int64_t asked = number->integerValue();
  // Alignments are powers of two; the pool's own 64 bytes is the least it gives.
  size_t alignment = kRowAlignment;
  while (asked > 0 && alignment < size_t(asked) && alignment < 4096) alignment *= 2;
  return alignment;
}

std::shared_ptr<const NSNumber> sizeNumber(size_t value) { return NSNumber::numberWithInteger(int64_t(value)); }

}  // namespace

extern "C" {

CVReturn CVPixelBufferCreate(CFAllocatorRef, size_t width, size_t height, OSType pixelFormatType,
                             CVPixelBufferAttributes pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut) {
  // The out pointer is cleared before the other checks, so after any later failure the caller
  // holds null and not a stale buffer.
  if (pixelBufferOut == nullptr) return kCVReturnInvalidArgument;
  *pixelBufferOut = nullptr;
  if (pixelFormatType != kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange &&
      pixelFormatType != kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
    return kCVReturnInvalidPixelFormat;
  }
  // The upper bound also keeps the size products below far from overflowing.
  if (width == 0 || height == 0 || width > 16384 || height > 16384) return kCVReturnInvalidSize;
  // Comes after the argument checks, so a call refused for its format or size does not use up the
  // test budget.
  if (!allowCreate()) return kCVReturnAllocationFailed;

  auto buffer = std::make_unique<__CVBuffer>();
  buffer->width = width;
  buffer->height = height;
  buffer->pixelFormat = pixelFormatType;
  const size_t alignment = alignmentFrom(pixelBufferAttributes);
  buffer->planeWidth[0] = width;
  buffer->planeHeight[0] = height;
  buffer->bytesPerRow[0] = paddedRow(width, alignment);
  // Chroma is halved rounding up, so an odd last column or row still has a sample: 641 x 361 gives
  // 321 x 181.
  buffer->planeWidth[1] = (width + 1) / 2;
  buffer->planeHeight[1] = (height + 1) / 2;
  // A chroma sample is a Cb, Cr pair of two bytes: 321 pairs take 642 bytes, padded to 704.
  buffer->bytesPerRow[1] = paddedRow(2 * buffer->planeWidth[1], alignment);
  buffer->offset[0] = 0;
  // The chroma plane starts on a 4096-byte boundary. For 641 x 361 with 64-byte rows, luma takes
  // 704 * 361 = 254144 bytes, chroma starts at 258048, and the total is 258048 + 704 * 181 =
  // 385472.
  buffer->offset[1] = roundUp(buffer->bytesPerRow[0] * height, 4096);
  const size_t total = buffer->offset[1] + buffer->bytesPerRow[1] * buffer->planeHeight[1];

  // The presence of a dictionary is what selects a surface; even an empty one does, and its
  // contents are not read.
  const bool withSurface =
      pixelBufferAttributes != nullptr &&
      std::dynamic_pointer_cast<const NSDictionary>(pixelBufferAttributes->objectForKey(kCVPixelBufferIOSurfacePropertiesKey)) !=
          nullptr;
  if (withSurface) {
    auto planes = NSMutableArray::array();
    // The surface is given the layout computed above, so strides and offsets match what the
    // buffer's own getters report.
    for (int p = 0; p < 2; ++p) {
      auto plane = NSMutableDictionary::dictionary();
      plane->setObject(sizeNumber(buffer->planeWidth[p]), kIOSurfacePlaneWidth);
      plane->setObject(sizeNumber(buffer->planeHeight[p]), kIOSurfacePlaneHeight);
      plane->setObject(sizeNumber(buffer->bytesPerRow[p]), kIOSurfacePlaneBytesPerRow);
      plane->setObject(sizeNumber(buffer->offset[p]), kIOSurfacePlaneOffset);
      plane->setObject(sizeNumber(buffer->bytesPerRow[p] * buffer->planeHeight[p]), kIOSurfacePlaneSize);
      planes->addObject(plane);
    }
    auto properties = NSMutableDictionary::dictionary();
    properties->setObject(sizeNumber(width), kIOSurfaceWidth);
    properties->setObject(sizeNumber(height), kIOSurfaceHeight);
    properties->setObject(sizeNumber(pixelFormatType), kIOSurfacePixelFormat);
    properties->setObject(sizeNumber(total), kIOSurfaceAllocSize);
    properties->setObject(planes, kIOSurfacePlaneInfo);
    buffer->surface = IOSurfaceCreate(properties.get());
    // On this return and the one for heap memory no storage is held yet, so dropping the
    // unique_ptr is enough cleanup.
    if (buffer->surface == nullptr) return kCVReturnAllocationFailed;
  } else {
    // aligned_alloc wants a size that is a multiple of the alignment, hence the rounding of the
    // total.
    buffer->memory = static_cast<unsigned char*>(std::aligned_alloc(4096, roundUp(total, 4096)));
    if (buffer->memory == nullptr) return kCVReturnAllocationFailed;
    std::memset(buffer->memory, 0, roundUp(total, 4096));
  }
  // Counted only once storage exists, so failed creations never show as live buffers.
  liveBuffers.fetch_add(1);
  *pixelBufferOut = buffer.release();
  return kCVReturnSuccess;
}

CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer) {
  if (buffer != nullptr) buffer->references.fetch_add(1, std::memory_order_relaxed);
  return buffer;
}

void CVPixelBufferRelease(CVPixelBufferRef buffer) {
  // fetch_sub returns the count before the decrement, so 1 marks the last owner. The
  // acquire-release order makes other owners' writes visible before the storage is freed.
  if (buffer == nullptr || buffer->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  IOSurfaceRelease(buffer->surface);
  std::free(buffer->memory);
  delete buffer;
  liveBuffers.fetch_sub(1);
}

CVBufferRef CVBufferRetain(CVBufferRef buffer) { return CVPixelBufferRetain(buffer); }
void CVBufferRelease(CVBufferRef buffer) { CVPixelBufferRelease(buffer); }

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer) { return buffer ? buffer->width : 0; }
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer) { return buffer ? buffer->height : 0; }
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer) { return buffer ? buffer->pixelFormat : 0; }
// Both formats that creation accepts have two planes, so a non-null buffer is planar.
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer) { return buffer != nullptr; }
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer) { return buffer ? 2 : 0; }

size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane) {
  return buffer && plane < 2 ? buffer->planeWidth[plane] : 0;
}
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane) {
  return buffer && plane < 2 ? buffer->planeHeight[plane] : 0;
}
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t plane) {
  return buffer && plane < 2 ? buffer->bytesPerRow[plane] : 0;
}

CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags) {
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  // The surface is locked first and the count raised only on success, so a failed lock gives out
  // no addresses and needs no unlock.
  if (buffer->surface != nullptr) {
    const IOSurfaceLockOptions options = (lockFlags & kCVPixelBufferLock_ReadOnly) ? IOSurfaceLockOptions(kIOSurfaceLockReadOnly) : IOSurfaceLockOptions(0);
    if (IOSurfaceLock(buffer->surface, options, nullptr) != KERN_SUCCESS) return kCVReturnError;
  }
  buffer->locks.fetch_add(1, std::memory_order_acquire);
  return kCVReturnSuccess;
}

CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags unlockFlags) {
  if (buffer == nullptr) return kCVReturnInvalidArgument;
  int held = buffer->locks.load(std::memory_order_relaxed);
  // The exchange retries with the reloaded count, so concurrent unlocks cannot take it below zero;
  // an unlock without a matching lock gets an error and does not touch the surface.
  do {
    if (held == 0) return kCVReturnError;
  } while (!buffer->locks.compare_exchange_weak(held, held - 1, std::memory_order_release));
  if (buffer->surface != nullptr) {
    // The buffer does not remember how it was locked, so the caller must pass the same flags to
    // unlock as to lock.
    const IOSurfaceLockOptions options = (unlockFlags & kCVPixelBufferLock_ReadOnly) ? IOSurfaceLockOptions(kIOSurfaceLockReadOnly) : IOSurfaceLockOptions(0);
    IOSurfaceUnlock(buffer->surface, options, nullptr);
  }
  return kCVReturnSuccess;
}

void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane) {
  if (buffer == nullptr || plane >= 2 || buffer->locks.load(std::memory_order_relaxed) == 0) return nullptr;
  if (buffer->surface != nullptr) return IOSurfaceGetBaseAddressOfPlane(buffer->surface, plane);
  return buffer->memory + buffer->offset[plane];
}

IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer) { return buffer ? buffer->surface : nullptr; }

void CVBufferSetAttachment(CVBufferRef buffer, const char* key, const char* value, CVAttachmentMode attachmentMode) {
  if (buffer == nullptr || key == nullptr || value == nullptr) return;
  {
    // The mutex covers only the map and is released before the surface is called. Setting a key
    // again replaces both its value and its mode.
    std::lock_guard<std::mutex> lock(buffer->attachmentsMutex);
    buffer->attachments[key] = Attachment{value, attachmentMode};
  }
  if (attachmentMode == kCVAttachmentMode_ShouldPropagate && buffer->surface != nullptr) {
    IOSurfaceSetValue(buffer->surface, key, value);
  }
}

}  // extern "C"

// Returns a copy made under the mutex, so the result stays valid if the attachment is replaced
// later. When the key is absent, `*attachmentMode` is left as it was.
std::string CVBufferCopyAttachment(CVBufferRef buffer, const char* key, CVAttachmentMode* attachmentMode) {
  if (buffer == nullptr || key == nullptr) return {};
  std::lock_guard<std::mutex> lock(buffer->attachmentsMutex);
  auto it = buffer->attachments.find(key);
  if (it == buffer->attachments.end()) return {};
  if (attachmentMode != nullptr) *attachmentMode = it->second.mode;
  return it->second.value;
}

void CVControlFailCreateAfter(long successes) { failAfter.store(successes < 0 ? -1 : successes); }

size_t CVControlLiveBuffers(void) { return liveBuffers.load(); }

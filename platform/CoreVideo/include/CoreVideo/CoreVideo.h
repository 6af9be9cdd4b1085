// CoreVideo stand-in: pixel buffers in memory, optionally backed by an IOSurface, with planes whose
// rows are padded past the picture (so code that ignores bytes per row goes wrong here as it would
// on the system), and attachments. C interface, as the framework's. Attribute dictionaries are
// Foundation dictionaries (toll-free bridged to CFDictionary on the system); keys and attachment
// values are the framework's constant strings, compared by value.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <IOSurface/IOSurface.h>

#include <cstddef>
#include <string>

extern "C" {

typedef int32_t CVReturn;
enum : CVReturn {
  kCVReturnSuccess = 0,
  kCVReturnError = -6660,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnInvalidPixelFormat = -6680,
  kCVReturnInvalidSize = -6681,
};

typedef struct __CVBuffer* CVBufferRef;
typedef CVBufferRef CVImageBufferRef;
typedef CVImageBufferRef CVPixelBufferRef;
typedef const NSDictionary* CVPixelBufferAttributes;

typedef uint64_t CVPixelBufferLockFlags;
enum : CVPixelBufferLockFlags { kCVPixelBufferLock_ReadOnly = 1 };

typedef uint32_t CVAttachmentMode;
enum : CVAttachmentMode { kCVAttachmentMode_ShouldNotPropagate = 0, kCVAttachmentMode_ShouldPropagate = 1 };

// Two-plane 4:2:0: a luma plane and one plane of interleaved Cb, Cr pairs at half size (rounded
// up). Video range and full range.
enum : OSType {
  kCVPixelFormatType_420YpCbCr8BiPlanarVideoRange = FourCharCodeFromString("420v"),
  kCVPixelFormatType_420YpCbCr8BiPlanarFullRange = FourCharCodeFromString("420f"),
};

extern const char* const kCVPixelBufferPixelFormatTypeKey;
extern const char* const kCVPixelBufferWidthKey;
extern const char* const kCVPixelBufferHeightKey;
extern const char* const kCVPixelBufferIOSurfacePropertiesKey;
extern const char* const kCVPixelBufferBytesPerRowAlignmentKey;

extern const char* const kCVImageBufferYCbCrMatrixKey;
extern const char* const kCVImageBufferYCbCrMatrix_ITU_R_709_2;
extern const char* const kCVImageBufferYCbCrMatrix_ITU_R_601_4;
extern const char* const kCVImageBufferColorPrimariesKey;
extern const char* const kCVImageBufferColorPrimaries_ITU_R_709_2;
extern const char* const kCVImageBufferColorPrimaries_SMPTE_C;
extern const char* const kCVImageBufferTransferFunctionKey;
extern const char* const kCVImageBufferTransferFunction_ITU_R_709_2;

// With kCVPixelBufferIOSurfacePropertiesKey in the attributes the buffer's memory is an IOSurface.
// Ownership follows the Create rule.
CVReturn CVPixelBufferCreate(CFAllocatorRef allocator, size_t width, size_t height, OSType pixelFormatType,
                             CVPixelBufferAttributes pixelBufferAttributes, CVPixelBufferRef* pixelBufferOut);
CVPixelBufferRef CVPixelBufferRetain(CVPixelBufferRef buffer);
void CVPixelBufferRelease(CVPixelBufferRef buffer);
CVBufferRef CVBufferRetain(CVBufferRef buffer);
void CVBufferRelease(CVBufferRef buffer);

size_t CVPixelBufferGetWidth(CVPixelBufferRef buffer);
size_t CVPixelBufferGetHeight(CVPixelBufferRef buffer);
OSType CVPixelBufferGetPixelFormatType(CVPixelBufferRef buffer);
Boolean CVPixelBufferIsPlanar(CVPixelBufferRef buffer);
size_t CVPixelBufferGetPlaneCount(CVPixelBufferRef buffer);
size_t CVPixelBufferGetWidthOfPlane(CVPixelBufferRef buffer, size_t plane);
size_t CVPixelBufferGetHeightOfPlane(CVPixelBufferRef buffer, size_t plane);
size_t CVPixelBufferGetBytesPerRowOfPlane(CVPixelBufferRef buffer, size_t plane);

// The base addresses are only given out while the buffer is locked (null otherwise), so that code
// which forgets the lock fails here instead of racing on the system.
CVReturn CVPixelBufferLockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags lockFlags);
CVReturn CVPixelBufferUnlockBaseAddress(CVPixelBufferRef buffer, CVPixelBufferLockFlags unlockFlags);
void* CVPixelBufferGetBaseAddressOfPlane(CVPixelBufferRef buffer, size_t plane);

// Get rule: not retained for the caller. Null for a buffer that is not backed by a surface.
IOSurfaceRef CVPixelBufferGetIOSurface(CVPixelBufferRef buffer);

// A propagating attachment is also set on the buffer's IOSurface, where other parties read it.
void CVBufferSetAttachment(CVBufferRef buffer, const char* key, const char* value, CVAttachmentMode attachmentMode);
}  // extern "C"

// Empty when absent.
std::string CVBufferCopyAttachment(CVBufferRef buffer, const char* key, CVAttachmentMode* attachmentMode);

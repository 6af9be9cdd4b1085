// IOSurface stand-in: shared image memory described by planes. A surface is a heap object whose
// address is its reference, so a process can hand the reference to another party as a number.
// Creation properties are a Foundation dictionary (the framework's CFDictionary is toll-free
// bridged to it); property keys and attached values are the framework's constant strings.
#pragma once

#include <CoreFoundation/CoreFoundation.h>
#include <Foundation/Foundation.h>
#include <mach/mach_time.h>

#include <cstddef>
#include <string>

typedef struct __IOSurface* IOSurfaceRef;
typedef UInt32 IOSurfaceLockOptions;
enum : IOSurfaceLockOptions { kIOSurfaceLockReadOnly = 1, kIOSurfaceLockAvoidSync = 2 };

// Creation keys: width, height, pixel format, total size and one dictionary per plane.
extern const char* const kIOSurfaceWidth;
extern const char* const kIOSurfaceHeight;
extern const char* const kIOSurfacePixelFormat;
extern const char* const kIOSurfaceAllocSize;
extern const char* const kIOSurfacePlaneInfo;
extern const char* const kIOSurfacePlaneWidth;
extern const char* const kIOSurfacePlaneHeight;
extern const char* const kIOSurfacePlaneBytesPerRow;
extern const char* const kIOSurfacePlaneOffset;
extern const char* const kIOSurfacePlaneSize;

// Null when a size is missing or zero, a plane lies outside the allocation, or memory runs out.
// The caller owns the result (IOSurfaceRelease here; CFRelease on the system).
IOSurfaceRef IOSurfaceCreate(const NSDictionary* properties);
IOSurfaceRef IOSurfaceRetain(IOSurfaceRef surface);
void IOSurfaceRelease(IOSurfaceRef surface);

size_t IOSurfaceGetWidth(IOSurfaceRef surface);
size_t IOSurfaceGetHeight(IOSurfaceRef surface);
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface);
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface);
size_t IOSurfaceGetPlaneCount(IOSurfaceRef surface);
size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef surface, size_t plane);
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef surface, size_t plane);
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef surface, size_t plane);
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface);
// Null for a plane the surface does not have.
void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef surface, size_t plane);

// How many parties use the surface besides its owner (a compositor, a host it is lent to). The
// owner counts a use up while it hands the surface out and down when it takes it back.
void IOSurfaceIncrementUseCount(IOSurfaceRef surface);
void IOSurfaceDecrementUseCount(IOSurfaceRef surface);
int32_t IOSurfaceGetUseCount(IOSurfaceRef surface);
Boolean IOSurfaceIsInUse(IOSurfaceRef surface);

kern_return_t IOSurfaceLock(IOSurfaceRef surface, IOSurfaceLockOptions options, UInt32* seed);
kern_return_t IOSurfaceUnlock(IOSurfaceRef surface, IOSurfaceLockOptions options, UInt32* seed);

// Values attached to the surface, such as the colour tags that pixel buffers propagate. A null
// value removes the key. IOSurfaceCopyValue gives an empty string for an absent key.
void IOSurfaceSetValue(IOSurfaceRef surface, const char* key, const char* value);
void IOSurfaceRemoveValue(IOSurfaceRef surface, const char* key);
std::string IOSurfaceCopyValue(IOSurfaceRef surface, const char* key);

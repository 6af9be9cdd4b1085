// What a host process on this platform uses of the IOSurface stand-in beyond the framework's own
// calls: on a Mac a lent surface goes to the compositor by its reference; here a host reads its
// memory, so it must tell a live reference from a stale or forged one and learn when a loan ends.
#pragma once

#include <IOSurface/IOSurface.h>

#include <cstdint>

// The surface whose reference (its address) this is, retained for the caller, or null when the
// value names no live surface. Never touches memory at the given address.
IOSurfaceRef IOSurfaceLookupFromReference(std::uintptr_t reference);

// Called each time a surface's use count falls to zero, on the thread that counted it down, after
// the count changed. A handler must not add or remove handlers.
using IOSurfaceUseEndedHandler = void (*)(IOSurfaceRef surface, void* context);
void IOSurfaceAddUseEndedHandler(IOSurfaceUseEndedHandler handler, void* context);
void IOSurfaceRemoveUseEndedHandler(IOSurfaceUseEndedHandler handler, void* context);

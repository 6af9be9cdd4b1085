// Surfaces in process memory. A registry of live surfaces lets tests tell a valid reference from a
// stale one without touching freed memory.
#include <IOSurface/HostAccess.h>
#include <IOSurface/IOSurface.h>
#include <IOSurface/TestControl.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <new>
#include <shared_mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

// Keeps image buffers in process memory and tracks each with three separate counters: references
// decide when it is freed, uses tell whether another party still has it, and locks pair lock calls
// with unlock calls. Creation checks the property dictionary, allocates memory and lists the
// surface in a mutex-guarded registry; the last release unlists it before freeing. Lookup by
// address searches that registry before it reads anything from the surface. Size, format and
// planes are fixed before a surface is listed, so their getters take no lock, while attached
// values can change and have their own mutex.
const char* const kIOSurfaceWidth = "IOSurfaceWidth";
const char* const kIOSurfaceHeight = "IOSurfaceHeight";
const char* const kIOSurfacePixelFormat = "IOSurfacePixelFormat";
const char* const kIOSurfaceAllocSize = "IOSurfaceAllocSize";
const char* const kIOSurfacePlaneInfo = "IOSurfacePlaneInfo";
const char* const kIOSurfacePlaneWidth = "IOSurfacePlaneWidth";
const char* const kIOSurfacePlaneHeight = "IOSurfacePlaneHeight";
const char* const kIOSurfacePlaneBytesPerRow = "IOSurfacePlaneBytesPerRow";
const char* const kIOSurfacePlaneOffset = "IOSurfacePlaneOffset";
const char* const kIOSurfacePlaneSize = "IOSurfacePlaneSize";

// The offset counts bytes from the start of the surface's memory. The plane size given at creation
// is checked there but not kept.
struct SurfacePlane {
  size_t width = 0;
  size_t height = 0;
  size_t bytesPerRow = 0;
  size_t offset = 0;
};

struct __IOSurface {
  // Starts at 1, the reference that the creator owns.
  std::atomic<long> references{1};
  size_t width = 0;
  size_t height = 0;
  OSType pixelFormat = 0;
  size_t allocSize = 0;
  std::vector<SurfacePlane> planes;
  unsigned char* memory = nullptr;
  std::atomic<int> locks{0};
  std::atomic<int32_t> uses{0};
  std::mutex valuesMutex;
  std::map<std::string, std::string> values;
};

namespace {

// Never destroyed: surfaces may be released while the process exits.
struct Registry {
  std::mutex mutex;
  // Holds addresses without owning them. An address is erased before its surface is deleted, so a
  // listed one may be dereferenced while the mutex is held.
  std::unordered_set<const __IOSurface*> live;
};
Registry& registry() {
  static Registry* instance = new Registry;
  return *instance;
}

// Held shared while handlers run, so that removing one waits for any call of it to finish.
struct UseEndedHandlers {
  std::shared_mutex mutex;
  std::vector<std::pair<IOSurfaceUseEndedHandler, void*>> entries;
};
UseEndedHandlers& useEndedHandlers() {
  static UseEndedHandlers* instance = new UseEndedHandlers;
  return *instance;
}

// Returns 0 for a missing key, a value that is not a number, zero and negatives alike (-5 gives
// 0), so callers need just one test for zero.
size_t sizeValue(const NSDictionary* dictionary, const char* key) {
  auto number = std::dynamic_pointer_cast<const NSNumber>(dictionary->objectForKey(key));
  if (!number) return 0;
  const int64_t value = number->integerValue();
  return value > 0 ? size_t(value) : 0;
}

// Surface memory is aligned for vector loads and starts zeroed.
constexpr size_t kAlignment = 64;

}  // namespace

IOSurfaceRef IOSurfaceCreate(const NSDictionary* properties) {
  if (properties == nullptr) return nullptr;
  // The unique_ptr frees the struct on the early returns below. It would not free the pixel
  // memory, which is why that is allocated after the property checks.
  auto surface = std::make_unique<__IOSurface>();
  surface->width = sizeValue(properties, kIOSurfaceWidth);
  surface->height = sizeValue(properties, kIOSurfaceHeight);
  surface->pixelFormat = OSType(sizeValue(properties, kIOSurfacePixelFormat));
  surface->allocSize = sizeValue(properties, kIOSurfaceAllocSize);
  if (surface->width == 0 || surface->height == 0 || surface->allocSize == 0) return nullptr;
  // Without a plane array the surface is still valid: it has no planes, and the per-plane getters
  // give 0 or null.
  if (auto planes = std::dynamic_pointer_cast<const NSArray>(properties->objectForKey(kIOSurfacePlaneInfo))) {
    for (const NSObjectRef& entry : planes->objects()) {
      auto info = std::dynamic_pointer_cast<const NSDictionary>(entry);
      if (!info) return nullptr;
      SurfacePlane plane{sizeValue(info.get(), kIOSurfacePlaneWidth), sizeValue(info.get(), kIOSurfacePlaneHeight),
                         sizeValue(info.get(), kIOSurfacePlaneBytesPerRow),
                         sizeValue(info.get(), kIOSurfacePlaneOffset)};
      const size_t size = sizeValue(info.get(), kIOSurfacePlaneSize);
      if (plane.width == 0 || plane.height == 0 || plane.bytesPerRow == 0) return nullptr;
      if (plane.bytesPerRow < plane.width) return nullptr;
      const size_t needed = plane.bytesPerRow * plane.height;
      // The plane size is optional, and 0 means it was not given. A plane of 1920 bytes per row
      // and 1080 rows needs 2073600 bytes, so a smaller stated size is refused.
      if (size != 0 && size < needed) return nullptr;
      // Testing the offset first keeps the subtraction from wrapping around. With 3000 bytes
      // allocated and an offset of 2000, a plane needing 1000 bytes fits exactly and one needing
      // 1001 is refused.
      if (plane.offset > surface->allocSize || needed > surface->allocSize - plane.offset) return nullptr;
      surface->planes.push_back(plane);
    }
  }
  // Rounds up to a multiple of the alignment, as aligned_alloc expects: 100 becomes 163 / 64 * 64
  // = 128. The surface still reports the 100 asked for.
  const size_t rounded = (surface->allocSize + kAlignment - 1) / kAlignment * kAlignment;
  surface->memory = static_cast<unsigned char*>(std::aligned_alloc(kAlignment, rounded));
  if (surface->memory == nullptr) return nullptr;
  std::memset(surface->memory, 0, rounded);
  Registry& r = registry();
  // Listing comes last, so a lookup on another thread cannot find a half-built surface.
  std::lock_guard<std::mutex> lock(r.mutex);
  r.live.insert(surface.get());
  return surface.release();
}

IOSurfaceRef IOSurfaceRetain(IOSurfaceRef surface) {
  if (surface != nullptr) surface->references.fetch_add(1, std::memory_order_relaxed);
  return surface;
}

void IOSurfaceRelease(IOSurfaceRef surface) {
  // fetch_sub returns the count before the change, so 1 marks the last reference. The
  // acquire-release order makes other threads' earlier writes visible before the memory is freed.
  if (surface == nullptr || surface->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    r.live.erase(surface);
  }
  std::free(surface->memory);
  delete surface;
}

size_t IOSurfaceGetWidth(IOSurfaceRef surface) { return surface ? surface->width : 0; }
size_t IOSurfaceGetHeight(IOSurfaceRef surface) { return surface ? surface->height : 0; }
OSType IOSurfaceGetPixelFormat(IOSurfaceRef surface) { return surface ? surface->pixelFormat : 0; }
size_t IOSurfaceGetAllocSize(IOSurfaceRef surface) { return surface ? surface->allocSize : 0; }
size_t IOSurfaceGetPlaneCount(IOSurfaceRef surface) { return surface ? surface->planes.size() : 0; }

namespace {
// The one bounds check behind the per-plane getters. The pointer stays valid as long as the
// surface does, because the plane list no longer changes.
const SurfacePlane* planeOf(IOSurfaceRef surface, size_t plane) {
  if (surface == nullptr || plane >= surface->planes.size()) return nullptr;
  return &surface->planes[plane];
}
}  // namespace

size_t IOSurfaceGetWidthOfPlane(IOSurfaceRef surface, size_t plane) {
  const SurfacePlane* p = planeOf(surface, plane);
  return p ? p->width : 0;
}
size_t IOSurfaceGetHeightOfPlane(IOSurfaceRef surface, size_t plane) {
  const SurfacePlane* p = planeOf(surface, plane);
  return p ? p->height : 0;
}
size_t IOSurfaceGetBytesPerRowOfPlane(IOSurfaceRef surface, size_t plane) {
  const SurfacePlane* p = planeOf(surface, plane);
  return p ? p->bytesPerRow : 0;
}
void* IOSurfaceGetBaseAddress(IOSurfaceRef surface) { return surface ? surface->memory : nullptr; }
void* IOSurfaceGetBaseAddressOfPlane(IOSurfaceRef surface, size_t plane) {
  const SurfacePlane* p = planeOf(surface, plane);
  return p ? surface->memory + p->offset : nullptr;
}

void IOSurfaceIncrementUseCount(IOSurfaceRef surface) {
  if (surface != nullptr) surface->uses.fetch_add(1, std::memory_order_acq_rel);
}

void IOSurfaceDecrementUseCount(IOSurfaceRef surface) {
  if (surface == nullptr) return;
  // A compare-exchange loop instead of a plain subtraction, so that a surplus decrement at zero
  // does nothing and runs no handlers. A failed exchange reloads the current count.
  int32_t uses = surface->uses.load(std::memory_order_relaxed);
  do {
    if (uses == 0) return;
  } while (!surface->uses.compare_exchange_weak(uses, uses - 1, std::memory_order_acq_rel));
  // Holds the count before the decrement: 2 means one use remains, 1 means this call ended the
  // last.
  if (uses != 1) return;
  UseEndedHandlers& handlers = useEndedHandlers();
  // A handler that added or removed handlers would wait for exclusive ownership of a mutex its own
  // thread already holds shared. No reference is taken here, so the caller's must keep the surface
  // alive throughout.
  std::shared_lock<std::shared_mutex> lock(handlers.mutex);
  for (const auto& [handler, context] : handlers.entries) handler(surface, context);
}

int32_t IOSurfaceGetUseCount(IOSurfaceRef surface) {
  return surface ? surface->uses.load(std::memory_order_acquire) : 0;
}

Boolean IOSurfaceIsInUse(IOSurfaceRef surface) { return IOSurfaceGetUseCount(surface) > 0; }

IOSurfaceRef IOSurfaceLookupFromReference(std::uintptr_t reference) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  auto it = r.live.find(reinterpret_cast<const __IOSurface*>(reference));
  if (it == r.live.end()) return nullptr;
  // A surface whose last reference is being released is still listed until its end takes this
  // lock: it is not handed out again.
  auto* surface = const_cast<__IOSurface*>(*it);
  // Raises the count only from a nonzero value. A plain increment could turn 0 into 1 while the
  // releasing thread, waiting for this mutex, goes on to delete the surface.
  long references = surface->references.load(std::memory_order_relaxed);
  do {
    if (references == 0) return nullptr;
  } while (!surface->references.compare_exchange_weak(references, references + 1, std::memory_order_acq_rel));
  return surface;
}

void IOSurfaceAddUseEndedHandler(IOSurfaceUseEndedHandler handler, void* context) {
  UseEndedHandlers& handlers = useEndedHandlers();
  std::unique_lock<std::shared_mutex> lock(handlers.mutex);
  handlers.entries.emplace_back(handler, context);
}

void IOSurfaceRemoveUseEndedHandler(IOSurfaceUseEndedHandler handler, void* context) {
  UseEndedHandlers& handlers = useEndedHandlers();
  std::unique_lock<std::shared_mutex> lock(handlers.mutex);
  // Erases every entry with this exact pair; the same handler with another context stays.
  std::erase(handlers.entries, std::pair{handler, context});
}

kern_return_t IOSurfaceLock(IOSurfaceRef surface, IOSurfaceLockOptions, UInt32* seed) {
  if (surface == nullptr) return KERN_INVALID_ARGUMENT;
  // Only counts: it neither waits nor excludes other threads, and the options have no effect.
  surface->locks.fetch_add(1, std::memory_order_acquire);
  if (seed != nullptr) *seed = 0;
  return KERN_SUCCESS;
}

kern_return_t IOSurfaceUnlock(IOSurfaceRef surface, IOSurfaceLockOptions, UInt32* seed) {
  if (surface == nullptr) return KERN_INVALID_ARGUMENT;
  // An unlock without a matching lock fails and leaves the count at zero.
  int held = surface->locks.load(std::memory_order_relaxed);
  do {
    if (held == 0) return KERN_INVALID_ARGUMENT;
  } while (!surface->locks.compare_exchange_weak(held, held - 1, std::memory_order_release));
  if (seed != nullptr) *seed = 0;
  return KERN_SUCCESS;
}

void IOSurfaceSetValue(IOSurfaceRef surface, const char* key, const char* value) {
  if (surface == nullptr || key == nullptr) return;
  std::lock_guard<std::mutex> lock(surface->valuesMutex);
  if (value == nullptr) {
    surface->values.erase(key);
  } else {
    // Key and value are copied into strings, so the caller's buffers need not outlive the call.
    surface->values[key] = value;
  }
}

void IOSurfaceRemoveValue(IOSurfaceRef surface, const char* key) { IOSurfaceSetValue(surface, key, nullptr); }

std::string IOSurfaceCopyValue(IOSurfaceRef surface, const char* key) {
  if (surface == nullptr || key == nullptr) return {};
  std::lock_guard<std::mutex> lock(surface->valuesMutex);
  auto it = surface->values.find(key);
  // The copy is made under the mutex, so later changes cannot affect it. An absent key and a
  // stored empty string look the same to the caller.
  return it == surface->values.end() ? std::string() : it->second;
}

bool IOSurfaceTestIsLive(IOSurfaceRef surface) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Compares the address alone, so a stale pointer can be asked about.
  return r.live.count(surface) != 0;
}

size_t IOSurfaceTestLiveCount(void) {
  Registry& r = registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.live.size();
}

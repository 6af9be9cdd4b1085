// video_scaler/surface: zero-copy views of the surfaces the scaler lends, for a host that draws
// or sends the pixels itself rather than giving the surface to a compositor. A view's bytes are
// the surface's own memory; every view of a surface is detached when its loan ends (the slot is
// released or the session ends), and the view holds a reference on the surface until then, so a
// view never reaches freed memory.
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/HostAccess.h>
#include <IOSurface/IOSurface.h>
#include <node_api.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "napi_values.hpp"

namespace {

struct Environment;

// One loan of a surface as one environment sees it: a single external ArrayBuffer over the
// surface's memory, which every view of the loan shares (V8 takes one backing store per memory).
struct Loan {
  Environment* owner = nullptr;  // null once that environment has ended
  IOSurfaceRef surface = nullptr;  // retained while attached; null once detached
  napi_ref buffer = nullptr;  // weak
  bool detachQueued = false;
};

struct Environment {
  napi_env env = nullptr;
  std::thread::id thread;
  napi_threadsafe_function wake = nullptr;
  std::vector<Loan*> loans;
};

// Every environment's loans, shared with the use-ended handler, which runs on whatever thread
// ended the loan.
std::mutex registryMutex;
std::vector<Environment*> environments;

using vantrel::scaler_napi::fail;
using vantrel::scaler_napi::number;

napi_value text(napi_env env, const std::string& value) {
  napi_value result = nullptr;
  napi_create_string_utf8(env, value.data(), value.size(), &result);
  return result;
}

napi_value null(napi_env env) {
  napi_value result = nullptr;
  napi_get_null(env, &result);
  return result;
}

// On the environment's own thread, with the registry unlocked.
void detach(napi_env env, Loan* loan, IOSurfaceRef surface) {
  napi_handle_scope scope = nullptr;
  napi_open_handle_scope(env, &scope);
  napi_value buffer = nullptr;
  if (loan->buffer != nullptr && napi_get_reference_value(env, loan->buffer, &buffer) == napi_ok &&
      buffer != nullptr) {
    napi_detach_arraybuffer(env, buffer);
  }
  napi_close_handle_scope(env, scope);
  IOSurfaceRelease(surface);
}

// Takes the surface of a loan that is to be detached now; null when it already was.
IOSurfaceRef takeSurface(Loan* loan) {
  IOSurfaceRef surface = loan->surface;
  loan->surface = nullptr;
  loan->detachQueued = false;
  return surface;
}

// A loan ended: the environment whose thread this is detaches its views at once, before the call
// that ended the loan returns to the host; any other environment is woken to do it on its thread.
// Until then its reference keeps the memory alive.
void UseEnded(IOSurfaceRef surface, void*) {
  std::vector<std::pair<Environment*, Loan*>> now;
  bool woken = false;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (Environment* environment : environments) {
      for (Loan* loan : environment->loans) {
        if (loan->surface != surface || loan->detachQueued) continue;
        if (environment->thread == std::this_thread::get_id()) {
          now.emplace_back(environment, loan);
        } else {
          loan->detachQueued = true;
          woken = true;
        }
      }
      // Under the lock: an environment that ends releases its wake only after leaving the list.
      if (woken) napi_call_threadsafe_function(environment->wake, nullptr, napi_tsfn_nonblocking);
      woken = false;
    }
    for (auto& [environment, loan] : now) loan->surface = nullptr;
  }
  for (auto& [environment, loan] : now) detach(environment->env, loan, surface);
}

void DetachQueued(napi_env env, napi_value, void* context, void*) {
  auto* environment = static_cast<Environment*>(context);
  std::vector<std::pair<Loan*, IOSurfaceRef>> queued;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    for (Loan* loan : environment->loans) {
      if (loan->detachQueued) queued.emplace_back(loan, takeSurface(loan));
    }
  }
  for (auto& [loan, surface] : queued) detach(env, loan, surface);
}

// The loan's ArrayBuffer was collected: the loan record goes, and its reference if still held.
void LoanCollected(napi_env env, void*, void* hint) {
  auto* loan = static_cast<Loan*>(hint);
  IOSurfaceRef surface = nullptr;
  bool owned = false;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    owned = loan->owner != nullptr;
    if (owned) std::erase(loan->owner->loans, loan);
    surface = loan->surface;
    loan->surface = nullptr;
  }
  IOSurfaceRelease(surface);
  // An environment that has ended frees its references itself.
  if (owned && loan->buffer != nullptr) napi_delete_reference(env, loan->buffer);
  delete loan;
}

void EnvironmentEnded(napi_env, void* data, void*) {
  auto* environment = static_cast<Environment*>(data);
  std::vector<IOSurfaceRef> held;
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    std::erase(environments, environment);
    for (Loan* loan : environment->loans) {
      loan->owner = nullptr;
      held.push_back(takeSurface(loan));
    }
  }
  for (IOSurfaceRef surface : held) IOSurfaceRelease(surface);
  napi_release_threadsafe_function(environment->wake, napi_tsfn_abort);
  delete environment;
}

// The surface an 8-byte reference names, retained, or null.
IOSurfaceRef lookUp(napi_env env, napi_value value) {
  bool isTypedArray = false;
  napi_is_typedarray(env, value, &isTypedArray);
  if (!isTypedArray) return nullptr;
  napi_typedarray_type type = napi_int8_array;
  size_t length = 0;
  void* data = nullptr;
  napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  if (type != napi_uint8_array || length != sizeof(std::uintptr_t)) return nullptr;
  std::uintptr_t reference = 0;
  std::memcpy(&reference, data, sizeof reference);
  return IOSurfaceLookupFromReference(reference);
}

// This environment's attached ArrayBuffer over the surface, made on first use in a loan. Null,
// with the caller's reference given back, when the surface is not lent.
napi_value loanBuffer(napi_env env, Environment* environment, IOSurfaceRef surface) {
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    bool reused = false;
    napi_value buffer = nullptr;
    if (IOSurfaceIsInUse(surface)) {
      for (Loan* loan : environment->loans) {
        if (loan->surface != surface || loan->detachQueued) continue;
        if (napi_get_reference_value(env, loan->buffer, &buffer) == napi_ok && buffer != nullptr) {
          reused = true;
          break;
        }
      }
    }
    if (reused || !IOSurfaceIsInUse(surface)) {
      IOSurfaceRelease(surface);
      return buffer;
    }
  }
  auto* loan = new Loan{environment, surface, nullptr, false};
  napi_value buffer = nullptr;
  const napi_status made = napi_create_external_arraybuffer(env, IOSurfaceGetBaseAddress(surface),
                                                            IOSurfaceGetAllocSize(surface), LoanCollected, loan, &buffer);
  if (made != napi_ok) {
    delete loan;
    IOSurfaceRelease(surface);
    // A runtime whose memory is sandboxed (Electron's) takes no outside memory: the host must
    // know, rather than read a lent surface as stale
    if (made == napi_no_external_buffers_allowed) fail(env, "this runtime allows no views of outside memory");
    return nullptr;
  }
  napi_create_reference(env, buffer, 0, &loan->buffer);
  std::unique_lock<std::mutex> lock(registryMutex);
  // Checked again once the record is listed: a loan that ends from here on finds it, and one
  // that ended before is seen now.
  environment->loans.push_back(loan);
  if (IOSurfaceIsInUse(surface)) return buffer;
  takeSurface(loan);
  lock.unlock();
  detach(env, loan, surface);
  return nullptr;
}

std::string fourCharacterCode(OSType code) {
  std::string result(4, ' ');
  for (int i = 0; i < 4; ++i) result[size_t(i)] = char((code >> (24 - 8 * i)) & 0xff);
  return result;
}

napi_value View(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {};
  void* data = nullptr;
  napi_get_cb_info(env, info, &argc, argv, nullptr, &data);
  auto* environment = static_cast<Environment*>(data);
  IOSurfaceRef surface = lookUp(env, argv[0]);
  if (surface == nullptr) return null(env);
  // The ArrayBuffer's loan record holds the surface from here on; the memory stays while this
  // call describes it, since a loan can only end on this thread or keep the reference.
  const IOSurfaceRef described = surface;
  napi_value buffer = loanBuffer(env, environment, surface);
  if (buffer == nullptr) return null(env);

  const auto* base = static_cast<const uint8_t*>(IOSurfaceGetBaseAddress(described));
  napi_value planes = nullptr;
  const size_t planeCount = IOSurfaceGetPlaneCount(described);
  napi_create_array_with_length(env, planeCount, &planes);
  for (size_t p = 0; p < planeCount; ++p) {
    const size_t offset = size_t(static_cast<const uint8_t*>(IOSurfaceGetBaseAddressOfPlane(described, p)) - base);
    const size_t height = IOSurfaceGetHeightOfPlane(described, p);
    const size_t bytesPerRow = IOSurfaceGetBytesPerRowOfPlane(described, p);
    napi_value bytes = nullptr;
    napi_create_typedarray(env, napi_uint8_array, bytesPerRow * height, buffer, offset, &bytes);
    napi_value plane = nullptr;
    napi_create_object(env, &plane);
    napi_set_named_property(env, plane, "data", bytes);
    napi_set_named_property(env, plane, "width", number(env, double(IOSurfaceGetWidthOfPlane(described, p))));
    napi_set_named_property(env, plane, "height", number(env, double(height)));
    napi_set_named_property(env, plane, "bytesPerRow", number(env, double(bytesPerRow)));
    napi_set_element(env, planes, uint32_t(p), plane);
  }
  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "width", number(env, double(IOSurfaceGetWidth(described))));
  napi_set_named_property(env, result, "height", number(env, double(IOSurfaceGetHeight(described))));
  napi_set_named_property(env, result, "pixelFormat", text(env, fourCharacterCode(IOSurfaceGetPixelFormat(described))));
  napi_set_named_property(env, result, "planes", planes);
  napi_set_named_property(env, result, "matrix", text(env, IOSurfaceCopyValue(described, kCVImageBufferYCbCrMatrixKey)));
  napi_set_named_property(env, result, "primaries",
                          text(env, IOSurfaceCopyValue(described, kCVImageBufferColorPrimariesKey)));
  napi_set_named_property(env, result, "transfer",
                          text(env, IOSurfaceCopyValue(described, kCVImageBufferTransferFunctionKey)));
  return result;
}

}  // namespace

extern "C" {

NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  static std::once_flag handlerAdded;
  std::call_once(handlerAdded, [] { IOSurfaceAddUseEndedHandler(UseEnded, nullptr); });

  auto* environment = new Environment{env, std::this_thread::get_id(), nullptr, {}};
  napi_value name = nullptr;
  napi_create_string_utf8(env, "videoScalerSurfaceDetach", NAPI_AUTO_LENGTH, &name);
  if (napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1, nullptr, nullptr, environment,
                                      DetachQueued, &environment->wake) != napi_ok) {
    delete environment;
    return fail(env, "cannot set up surface views");
  }
  napi_unref_threadsafe_function(env, environment->wake);
  {
    std::lock_guard<std::mutex> lock(registryMutex);
    environments.push_back(environment);
  }
  napi_set_instance_data(env, environment, EnvironmentEnded, nullptr);

  napi_value view = nullptr;
  napi_create_function(env, "view", NAPI_AUTO_LENGTH, View, environment, &view);
  napi_set_named_property(env, exports, "view", view);
  return exports;
}

NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"

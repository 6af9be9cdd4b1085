/*
 * Lets a script look into surfaces that it names by 8-byte handles. Read and IsLive both go
 * through ToSurface, which turns the bytes into a pointer and accepts it only if
 * IOSurfaceTestIsLive does. Read then copies both planes into script-owned arrays, so its result
 * does not depend on the surface afterwards. The two kinds of error matter: ArgumentError means a
 * malformed handle, a plain runtime_error an unusable surface, and IsLive relies on that
 * difference.
 */
#include <CoreVideo/CoreVideo.h>
#include <IOSurface/TestControl.h>

#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "control.hpp"

namespace control {
namespace {

// The surface named by an 8-byte reference in native byte order, as the scaler lends it.
IOSurfaceRef ToSurface(napi_env env, napi_value value) {
  bool isTypedArray = false;
  napi_is_typedarray(env, value, &isTypedArray);
  void* data = nullptr;
  size_t length = 0;
  napi_typedarray_type type = napi_uint8_array;
  if (isTypedArray) napi_get_typedarray_info(env, value, &type, &length, &data, nullptr, nullptr);
  // A Node Buffer is a Uint8Array and passes. The reported length counts elements, which equals
  // bytes only for one-byte types, so the type is tested too.
  if (!isTypedArray || type != napi_uint8_array || length != sizeof(std::uintptr_t)) {
    throw ArgumentError("the handle must be an 8-byte Buffer");
  }
  std::uintptr_t address = 0;
  // Copied instead of read through a cast pointer, because a Buffer may start at an address not
  // aligned for an integer of this size.
  std::memcpy(&address, data, sizeof address);
  IOSurfaceRef surface = reinterpret_cast<IOSurfaceRef>(address);
  // Has to come before any other use of the pointer, since a handle can outlast its surface.
  if (!IOSurfaceTestIsLive(surface)) throw std::runtime_error("no such surface");
  return surface;
}

// The data pointer refers to memory owned by the script engine through the returned array, so the
// caller fills it but must not free it.
napi_value Bytes(napi_env env, std::size_t length, std::uint8_t** data) {
  napi_value buffer = nullptr;
  void* bytes = nullptr;
  napi_create_arraybuffer(env, length, &bytes, &buffer);
  napi_value array = nullptr;
  napi_create_typedarray(env, napi_uint8_array, length, buffer, 0, &array);
  *data = static_cast<std::uint8_t*>(bytes);
  return array;
}

napi_value Text(napi_env env, const std::string& text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  return value;
}

// read(handle): { width, height, luma, chroma, matrix, primaries, transfer } with the planes
// copied out row by row, without their padding.
napi_value Read(const Args& args) {
  napi_env env = args.env();
  IOSurfaceRef surface = ToSurface(env, args[0]);
  // The code below takes plane 0 as one byte per pixel and plane 1 as two bytes per chroma sample,
  // so other layouts are turned away first.
  if (IOSurfaceGetPlaneCount(surface) != 2) throw std::runtime_error("not a two-plane surface");
  const std::size_t width = IOSurfaceGetWidth(surface), height = IOSurfaceGetHeight(surface);
  // Chroma has half the resolution each way, rounded up so that odd edges keep a sample. A 5 by 3
  // surface has 3 by 2 chroma samples, which makes 15 luma bytes and 12 chroma bytes.
  const std::size_t chromaWidth = (width + 1) / 2, chromaHeight = (height + 1) / 2;
  // The lock is taken before the base addresses are fetched and held until the last row is copied.
  // An exception in between would skip the unlock.
  IOSurfaceLock(surface, kIOSurfaceLockReadOnly, nullptr);
  std::uint8_t* luma = nullptr;
  std::uint8_t* chroma = nullptr;
  napi_value lumaArray = Bytes(env, width * height, &luma);
  napi_value chromaArray = Bytes(env, 2 * chromaWidth * chromaHeight, &chroma);
  const auto* plane0 = static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddressOfPlane(surface, 0));
  const auto* plane1 = static_cast<const std::uint8_t*>(IOSurfaceGetBaseAddressOfPlane(surface, 1));
  const std::size_t stride0 = IOSurfaceGetBytesPerRowOfPlane(surface, 0);
  const std::size_t stride1 = IOSurfaceGetBytesPerRowOfPlane(surface, 1);
  // Source rows are a stride apart, copied rows only a width apart. With width 5 and stride 64,
  // row 2 is read at offset 128 and written at offset 10.
  for (std::size_t y = 0; y < height; ++y) std::memcpy(luma + y * width, plane0 + y * stride0, width);
  for (std::size_t y = 0; y < chromaHeight; ++y) {
    std::memcpy(chroma + y * 2 * chromaWidth, plane1 + y * stride1, 2 * chromaWidth);
  }
  IOSurfaceUnlock(surface, kIOSurfaceLockReadOnly, nullptr);

  napi_value result = nullptr;
  napi_create_object(env, &result);
  napi_set_named_property(env, result, "width", Number(env, double(width)));
  napi_set_named_property(env, result, "height", Number(env, double(height)));
  napi_set_named_property(env, result, "luma", lumaArray);
  napi_set_named_property(env, result, "chroma", chromaArray);
  napi_set_named_property(env, result, "matrix", Text(env, IOSurfaceCopyValue(surface, kCVImageBufferYCbCrMatrixKey)));
  napi_set_named_property(env, result, "primaries",
                          Text(env, IOSurfaceCopyValue(surface, kCVImageBufferColorPrimariesKey)));
  napi_set_named_property(env, result, "transfer",
                          Text(env, IOSurfaceCopyValue(surface, kCVImageBufferTransferFunctionKey)));
  return result;
}

napi_value IsLive(const Args& args) {
  try {
    ToSurface(args.env(), args[0]);
    return Boolean(args.env(), true);
  } catch (const ArgumentError&) {
    throw;
  } catch (const std::runtime_error&) {
    return Boolean(args.env(), false);
  }
}

napi_value LiveCount(const Args& args) { return Number(args.env(), double(IOSurfaceTestLiveCount())); }

}  // namespace

napi_value IOSurfaceNamespace(napi_env env) {
  static const Method methods[] = {
      {"read", Call<Read>},
      {"isLive", Call<IsLive>},
      {"liveCount", Call<LiveCount>},
  };
  return Namespace(env, methods, sizeof methods / sizeof methods[0]);
}

}  // namespace control

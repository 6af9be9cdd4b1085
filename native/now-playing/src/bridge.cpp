// create() and the bridge's lifecycle: update, clear, dispose, and the wrap finaliser.
#include "bridge.hpp"

#include "host_functions.hpp"

namespace now_playing {
namespace {

napi_value Undefined(napi_env env) {
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  return result;
}

napi_value ThrowError(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

napi_value ThrowTypeError(napi_env env, const char* message) {
  napi_throw_type_error(env, nullptr, message);
  return nullptr;
}

// Null, after throwing, when the call cannot be read or `this` is not a bridge object.
NowPlayingBridge* UnwrapBridge(napi_env env, napi_callback_info info, size_t* argc, napi_value* argv) {
  napi_value self = nullptr;
  if (napi_get_cb_info(env, info, argc, argv, &self, nullptr) != napi_ok) {
    ThrowError(env, "Unable to read native Now Playing arguments");
    return nullptr;
  }
  void* data = nullptr;
  if (napi_unwrap(env, self, &data) != napi_ok || !data) {
    ThrowError(env, "Native Now Playing bridge is unavailable");
    return nullptr;
  }
  return static_cast<NowPlayingBridge*>(data);
}

// The environment is ending: the bridge lets go of the host callback now, while the thread-safe
// function still exists; the finaliser that runs later finds it disposed.
void DisposeAtTeardown(void* data) {
  auto* bridge = static_cast<NowPlayingBridge*>(data);
  bridge->env = nullptr;
  bridge->Dispose();
}

void FinalizeBridge(napi_env env, void* data, void*) {
  auto* bridge = static_cast<NowPlayingBridge*>(data);
  if (!bridge) return;
  if (bridge->env) napi_remove_env_cleanup_hook(env, DisposeAtTeardown, bridge);
  bridge->Dispose();
  delete bridge;
}

napi_value UpdateMethod(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  NowPlayingBridge* bridge = UnwrapBridge(env, info, &argc, argv);
  if (!bridge) return nullptr;
  napi_valuetype type = napi_undefined;
  if (argc != 1 || napi_typeof(env, argv[0], &type) != napi_ok || type != napi_object) {
    return ThrowTypeError(env, "Native Now Playing update requires a snapshot object");
  }
  Snapshot snapshot;
  if (!ReadSnapshot(env, argv[0], snapshot)) return ThrowTypeError(env, "Invalid native Now Playing snapshot");
  bridge->Update(snapshot);
  return Undefined(env);
}

napi_value ClearMethod(napi_env env, napi_callback_info info) {
  NowPlayingBridge* bridge = UnwrapBridge(env, info, nullptr, nullptr);
  if (!bridge) return nullptr;
  bridge->Clear();
  return Undefined(env);
}

napi_value DisposeMethod(napi_env env, napi_callback_info info) {
  NowPlayingBridge* bridge = UnwrapBridge(env, info, nullptr, nullptr);
  if (!bridge) return nullptr;
  bridge->Dispose();
  return Undefined(env);
}

}  // namespace

void NowPlayingBridge::Update(const Snapshot& snapshot) {
  if (disposed) return;
  // The block reads the caller's values directly: RunOnMain returns only after it has run.
  RunOnMain([this, &snapshot] { PublishOnMain(*this, snapshot); });
}

void NowPlayingBridge::Clear() {
  if (disposed) return;
  RunOnMain([this] { ClearOnMain(*this); });
}

void NowPlayingBridge::Dispose() {
  if (disposed) return;
  disposed = true;
  RunOnMain([this] { ClearOnMain(*this); });
  napi_threadsafe_function function = nullptr;
  {
    std::lock_guard lock(callbackState->lock);
    callbackState->disposed = true;
    std::swap(function, callbackState->threadsafeFunction);
  }
  // Abort: nothing more reaches the host; commands still queued are only freed.
  if (function) napi_release_threadsafe_function(function, napi_tsfn_abort);
}

napi_value Create(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  if (napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr) != napi_ok) {
    return ThrowError(env, "Unable to initialize native Now Playing");
  }
  napi_valuetype type = napi_undefined;
  if (argc != 1 || napi_typeof(env, argv[0], &type) != napi_ok || type != napi_function) {
    return ThrowTypeError(env, "Native Now Playing requires a command callback");
  }
  napi_value resourceName = nullptr;
  napi_threadsafe_function function = nullptr;
  if (napi_create_string_utf8(env, "KestroveNowPlaying", NAPI_AUTO_LENGTH, &resourceName) != napi_ok ||
      napi_create_threadsafe_function(env, argv[0], nullptr, resourceName, 64, 1, nullptr, nullptr, nullptr,
                                      CallJavaScript, &function) != napi_ok) {
    return ThrowError(env, "Unable to create native Now Playing callback");
  }
  // An idle bridge must not keep the host's event loop alive.
  napi_unref_threadsafe_function(env, function);
  auto* bridge = new NowPlayingBridge;
  bridge->callbackState->threadsafeFunction = function;

  napi_value object = nullptr;
  if (napi_create_object(env, &object) != napi_ok ||
      napi_wrap(env, object, bridge, FinalizeBridge, nullptr, nullptr) != napi_ok) {
    bridge->Dispose();
    delete bridge;
    return ThrowError(env, "Unable to create native Now Playing object");
  }
  // Registered after the thread-safe function, so it runs before the function's own teardown.
  if (napi_add_env_cleanup_hook(env, DisposeAtTeardown, bridge) == napi_ok) bridge->env = env;

  const napi_property_descriptor methods[] = {
      {"update", nullptr, UpdateMethod, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"clear", nullptr, ClearMethod, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"dispose", nullptr, DisposeMethod, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  if (napi_define_properties(env, object, 3, methods) != napi_ok) {
    return ThrowError(env, "Unable to expose native Now Playing methods");
  }
  return object;
}

}  // namespace now_playing

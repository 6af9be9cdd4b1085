// watch(callback): CoreAudio runs one listener block per watch on the watch's serial queue; each
// notification queues one call of the host callback through a thread-safe function.
#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "host_functions.hpp"
#include "properties.hpp"
#include "values.hpp"

namespace audio_output {
namespace {

constexpr const char* kQueueLabel = "tech.kestrove.vantrel.audio-output";

struct Watch {
  ~Watch() {
    if (queue) dispatch_release(queue);
  }

  // The only field both threads touch: empty once the watch is stopping. The listener block
  // shares it, so that a block CoreAudio still runs after the record is gone finds it empty.
  std::shared_ptr<std::atomic<napi_threadsafe_function>> tsfn =
      std::make_shared<std::atomic<napi_threadsafe_function>>(nullptr);
  dispatch_queue_t queue = nullptr;
  AudioObjectPropertyListenerBlock listener;
  std::vector<AudioObjectID> devices;  // written on the queue, or on the host thread once tsfn is empty
  bool stopped = false;                // host thread only
  bool unwatchCollected = false;       // host thread only
};

const AudioObjectPropertyAddress kDefaultOutputAddress =
    Address(kAudioHardwarePropertyDefaultOutputDevice, kAudioObjectPropertyScopeGlobal);
const AudioObjectPropertyAddress kDeviceListAddress =
    Address(kAudioHardwarePropertyDevices, kAudioObjectPropertyScopeGlobal);
const AudioObjectPropertyAddress kRateAddress =
    Address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
const AudioObjectPropertyAddress kDataSourceAddress =
    Address(kAudioDevicePropertyDataSource, kAudioObjectPropertyScopeOutput);

void ListenToNewDevices(Watch* watch) {
  for (AudioObjectID id : AllDevices()) {
    if (std::find(watch->devices.begin(), watch->devices.end(), id) != watch->devices.end()) continue;
    // Kept even when a registration fails, so that the device is not retried on every change.
    watch->devices.push_back(id);
    AudioObjectAddPropertyListenerBlock(id, &kRateAddress, watch->queue, watch->listener);
    AudioObjectAddPropertyListenerBlock(id, &kDataSourceAddress, watch->queue, watch->listener);
  }
}

void Listen(Watch* watch) {
  // Runs on the watch's queue so that `devices` is never touched by a notification at the same
  // time: notifications that arrive meanwhile wait behind this block.
  dispatch_sync(watch->queue, [watch] {
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutputAddress, watch->queue,
                                        watch->listener);
    AudioObjectAddPropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress, watch->queue,
                                        watch->listener);
    ListenToNewDevices(watch);
  });
}

void Unlisten(Watch* watch) {
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDefaultOutputAddress, watch->queue,
                                         watch->listener);
  AudioObjectRemovePropertyListenerBlock(kAudioObjectSystemObject, &kDeviceListAddress, watch->queue,
                                         watch->listener);
  for (AudioObjectID id : watch->devices) {
    AudioObjectRemovePropertyListenerBlock(id, &kRateAddress, watch->queue, watch->listener);
    AudioObjectRemovePropertyListenerBlock(id, &kDataSourceAddress, watch->queue, watch->listener);
  }
  watch->devices.clear();
}

void Stop(Watch* watch) {
  if (!watch || watch->stopped) return;
  watch->stopped = true;
  napi_threadsafe_function tsfn = watch->tsfn->exchange(nullptr);
  // Waits out a notification that is running; later ones find tsfn empty and leave `devices` alone.
  dispatch_sync(watch->queue, [] {});
  Unlisten(watch);
  // Abort discards the calls still queued, so the callback is not called after Stop returns.
  if (tsfn) napi_release_threadsafe_function(tsfn, napi_tsfn_abort);
}

// The record is freed once it is stopped and the unwatch function that could still reach it is
// gone. A block that runs later (a removal that failed) sees the shared tsfn empty and leaves.
void FreeWhenUnused(Watch* watch) {
  if (!watch->stopped || !watch->unwatchCollected) return;
  delete watch;
}

void StopAtTeardown(void* data) {
  auto* watch = static_cast<Watch*>(data);
  Stop(watch);
  FreeWhenUnused(watch);
}

void UnwatchCollected(napi_env, void* data, void*) {
  auto* watch = static_cast<Watch*>(data);
  watch->unwatchCollected = true;
  FreeWhenUnused(watch);
}

void CallJavaScript(napi_env env, napi_value callback, void*, void*) {
  // No environment: the thread-safe function is being torn down and hands back its queued calls.
  if (!env || !callback) return;
  napi_call_function(env, Undefined(env), callback, 0, nullptr, nullptr);
}

napi_value Unwatch(napi_env env, napi_callback_info info) {
  void* data = nullptr;
  napi_get_cb_info(env, info, nullptr, nullptr, nullptr, &data);
  auto* watch = static_cast<Watch*>(data);
  if (!watch || watch->stopped) return Undefined(env);
  Stop(watch);
  napi_remove_env_cleanup_hook(env, StopAtTeardown, watch);
  return Undefined(env);
}

}  // namespace

napi_value WatchDevices(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  napi_valuetype type = napi_undefined;
  if (argc < 1 || napi_typeof(env, argv[0], &type) != napi_ok || type != napi_function) {
    napi_throw_type_error(env, nullptr, "watch(callback) needs a function");
    return nullptr;
  }
  auto watch = std::make_unique<Watch>();
  napi_value resourceName = nullptr;
  napi_create_string_utf8(env, "VantrelAudioOutputWatch", NAPI_AUTO_LENGTH, &resourceName);
  napi_threadsafe_function tsfn = nullptr;
  if (napi_create_threadsafe_function(env, argv[0], nullptr, resourceName, 0, 1, nullptr, nullptr, nullptr,
                                      CallJavaScript, &tsfn) != napi_ok) {
    napi_throw_error(env, nullptr, "could not watch the output devices");
    return nullptr;
  }
  // A running watch must not keep the host's event loop alive.
  napi_unref_threadsafe_function(env, tsfn);
  watch->tsfn->store(tsfn);
  watch->queue = dispatch_queue_create(kQueueLabel, DISPATCH_QUEUE_SERIAL);
  Watch* record = watch.release();
  record->listener = [record, handle = record->tsfn](UInt32 count, const AudioObjectPropertyAddress* addresses) {
    napi_threadsafe_function current = handle->load();
    if (!current) return;
    for (UInt32 i = 0; i < count; ++i) {
      if (addresses[i].mSelector == kAudioHardwarePropertyDevices) {
        ListenToNewDevices(record);
        break;
      }
    }
    // Never blocks: the host thread may be waiting for this queue in Stop.
    napi_call_threadsafe_function(current, nullptr, napi_tsfn_nonblocking);
  };
  Listen(record);
  napi_add_env_cleanup_hook(env, StopAtTeardown, record);
  napi_value unwatch = nullptr;
  napi_create_function(env, "unwatch", NAPI_AUTO_LENGTH, Unwatch, record, &unwatch);
  napi_add_finalizer(env, unwatch, record, UnwatchCollected, nullptr, nullptr);
  return unwatch;
}

}  // namespace audio_output

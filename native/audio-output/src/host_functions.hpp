// Bodies of the functions the addon puts on its exports.
#pragma once

#include <node_api.h>

namespace audio_output {

napi_value Current(napi_env env, napi_callback_info info);
napi_value Device(napi_env env, napi_callback_info info);
napi_value SetRate(napi_env env, napi_callback_info info);
napi_value WatchDevices(napi_env env, napi_callback_info info);

}  // namespace audio_output

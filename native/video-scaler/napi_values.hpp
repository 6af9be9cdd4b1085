// What both video scaler addons (video_scaler, video_scaler/surface) hand back to the host: a
// thrown error, a number. Each addon compiles its own copy; nothing here holds state.
#pragma once

#include <node_api.h>

namespace vantrel::scaler_napi {

inline napi_value fail(napi_env env, const char* message) {
  napi_throw_error(env, nullptr, message);
  return nullptr;
}

inline napi_value number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

}  // namespace vantrel::scaler_napi

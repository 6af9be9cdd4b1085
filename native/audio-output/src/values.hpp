// Conversions between native values and host values. The statuses of the calls that create and
// set host values are not examined: they only fail when the environment is already unusable.
#pragma once

#include <node_api.h>

#include <string_view>

namespace audio_output {

napi_value Null(napi_env env);
napi_value Undefined(napi_env env);
void SetNumber(napi_env env, napi_value object, const char* key, double number);
void SetString(napi_env env, napi_value object, const char* key, std::string_view text);

}  // namespace audio_output

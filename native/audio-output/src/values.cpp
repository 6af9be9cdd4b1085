/*
 * Wraps Node-API's out-parameter calls: two helpers return a fresh handle, and two build a value
 * and attach it to an object under a key.
 */
#include "values.hpp"

namespace audio_output {

napi_value Null(napi_env env) {
  napi_value value = nullptr;
  napi_get_null(env, &value);
  return value;
}

napi_value Undefined(napi_env env) {
  napi_value value = nullptr;
  napi_get_undefined(env, &value);
  return value;
}

void SetNumber(napi_env env, napi_value object, const char* key, double number) {
  napi_value value = nullptr;
  napi_create_double(env, number, &value);
  napi_set_named_property(env, object, key, value);
}

// The size is passed along, so text needs no terminator.
void SetString(napi_env env, napi_value object, const char* key, std::string_view text) {
  napi_value value = nullptr;
  napi_create_string_utf8(env, text.data(), text.size(), &value);
  napi_set_named_property(env, object, key, value);
}

}  // namespace audio_output

// Registration only: the four host functions, once per host environment.
#include "host_functions.hpp"

namespace audio_output {
namespace {

// Pairs each exported name with its callback. napi_default makes the properties read-only,
// non-enumerable and non-configurable, so scripts cannot replace them.
napi_value Init(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"current", nullptr, Current, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"device", nullptr, Device, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"setRate", nullptr, SetRate, nullptr, nullptr, nullptr, napi_default, nullptr},
      {"watch", nullptr, WatchDevices, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  napi_define_properties(env, exports, sizeof properties / sizeof properties[0], properties);
  return exports;
}

}  // namespace
}  // namespace audio_output

extern "C" {

// The host finds this entry point by its exact symbol name, hence the C linkage.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return audio_output::Init(env, exports);
}

// Tells the host which Node-API version the addon expects to run under.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"

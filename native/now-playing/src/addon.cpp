// Registration only: create(), once per host environment.
#include "host_functions.hpp"

namespace now_playing {
namespace {

napi_value Init(napi_env env, napi_value exports) {
  const napi_property_descriptor properties[] = {
      {"create", nullptr, Create, nullptr, nullptr, nullptr, napi_default, nullptr},
  };
  // The count must match the array's length.
  if (napi_define_properties(env, exports, 1, properties) != napi_ok) return nullptr;
  return exports;
}

}  // namespace
}  // namespace now_playing

extern "C" {

// Node looks this symbol up by name, so it needs C linkage and this exact spelling.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return now_playing::Init(env, exports);
}

// Node reads this to choose the Node-API version the addon runs under.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"

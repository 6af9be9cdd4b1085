// Registration: one namespace per stand-in. A new stand-in adds its line here.
#include "control.hpp"

namespace control {
namespace {

// Pairs a property name on the exports with the function that builds its object.
struct Entry {
  const char* name;
  napi_value (*make)(napi_env env);
};

constexpr Entry kNamespaces[] = {
    {"coreAudio", CoreAudioNamespace},
    {"coreFoundation", CoreFoundationNamespace},
    {"dispatch", DispatchNamespace},
    {"mediaPlayer", MediaPlayerNamespace},
    {"videoToolbox", VideoToolboxNamespace},
    {"ioSurface", IOSurfaceNamespace},
};

// Builds all the namespaces while the addon loads, then returns the exports object it was given.
napi_value Init(napi_env env, napi_value exports) {
  for (const Entry& entry : kNamespaces) napi_set_named_property(env, exports, entry.name, entry.make(env));
  return exports;
}

}  // namespace
}  // namespace control

extern "C" {

// Node finds this function by its symbol name, so it needs C linkage.
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return control::Init(env, exports);
}

// Node reads the Node-API version the addon wants from here.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1(void) {
  return 8;
}

}  // extern "C"

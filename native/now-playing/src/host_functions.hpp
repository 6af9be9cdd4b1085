// Bodies of the functions the addon puts on its exports.
#pragma once

#include <node_api.h>

namespace now_playing {

napi_value Create(napi_env env, napi_callback_info info);

}  // namespace now_playing

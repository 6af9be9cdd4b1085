/*
 * Gives script one function, liveObjects, which returns the count from CFTestLiveObjects as a
 * double, the form script numbers take.
 */
#include <CoreFoundation/TestControl.h>

#include "control.hpp"

namespace control {
namespace {

napi_value LiveObjects(const Args& args) {
  return Number(args.env(), double(CFTestLiveObjects()));
}

}  // namespace

napi_value CoreFoundationNamespace(napi_env env) {
  static const Method methods[] = {
      {"liveObjects", Call<LiveObjects>},
  };
  return Namespace(env, methods, sizeof methods / sizeof methods[0]);
}

}  // namespace control

/*
 * Gives script one function, liveQueues, which asks DispatchTestLiveQueues afresh on each call and
 * caches nothing in between.
 */
#include <dispatch/TestControl.h>

#include "control.hpp"

namespace control {
namespace {

napi_value LiveQueues(const Args& args) {
  return Number(args.env(), double(DispatchTestLiveQueues()));
}

}  // namespace

napi_value DispatchNamespace(napi_env env) {
  static const Method methods[] = {
      {"liveQueues", Call<LiveQueues>},
  };
  return Namespace(env, methods, sizeof methods / sizeof methods[0]);
}

}  // namespace control

#include <dispatch/TestControl.h>

#include "control.hpp"

namespace control {
namespace {

napi_value LiveQueues(const Args& args) {
  return Number(args.env(), double(DispatchTestLiveQueues()));
}

// Blocks the calling thread: only for work that never waits for the host thread.
napi_value WaitIdle(const Args& args) {
  return Boolean(args.env(), DispatchTestWaitIdle(10000));
}

}  // namespace

napi_value DispatchNamespace(napi_env env) {
  static const Method methods[] = {
      {"liveQueues", Call<LiveQueues>},
      {"waitIdle", Call<WaitIdle>},
  };
  return Namespace(env, methods, sizeof methods / sizeof methods[0]);
}

}  // namespace control

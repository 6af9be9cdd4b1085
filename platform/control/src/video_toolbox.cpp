/*
 * Lets a script steer video scaling and pixel buffer creation: it can withdraw support, refuse a
 * scale factor, make steps fail or hold them, and then read counters. The functions translate
 * their arguments and pass them on, keeping no state of their own. VTControl covers sessions and
 * processing, CVControl covers pixel buffers, so Reset has to address both.
 */
#include <CoreVideo/TestControl.h>
#include <VideoToolbox/TestControl.h>

#include <string>

#include "control.hpp"

namespace control {
namespace {

bool ToBool(napi_env env, napi_value value, const char* what) {
  bool result = false;
  // There is no coercion: 0, null or the string "true" throws.
  if (napi_get_value_bool(env, value, &result) != napi_ok) throw ArgumentError(std::string(what) + " must be a boolean");
  return result;
}

// An absent flag means true: fail('start') reads as "make it fail".
bool FlagOrTrue(const Args& args, std::size_t i, const char* what) {
  // An explicit undefined also counts as absent, but null goes to ToBool and throws.
  return IsUndefined(args.env(), args[i]) ? true : ToBool(args.env(), args[i], what);
}

// Shared by Fail, Hold and Waiting, so the three accept the same step names.
VTControlStep ToStep(napi_env env, napi_value value) {
  const std::string name = ToString(env, value, "the step");
  if (name == "start") return kVTControlStartSession;
  if (name == "process") return kVTControlProcess;
  throw ArgumentError("the step must be 'start' or 'process'");
}

napi_value Reset(const Args& args) {
  VTControlReset();
  // The buffer rule belongs to CVControl and needs its own call; the negative count lifts it.
  CVControlFailCreateAfter(-1);
  return Undefined(args.env());
}

napi_value SetSupported(const Args& args) {
  VTControlSetSupported(ToBool(args.env(), args[0], "supported"));
  return Undefined(args.env());
}

// refuseScale(factor, refuse = true)
napi_value RefuseScale(const Args& args) {
  // The factor is narrowed to float, so 0.1 arrives as the nearest float and not as the script's
  // double.
  VTControlRefuseScaleFactor(float(args.Number(0, "the factor")), FlagOrTrue(args, 1, "refuse"));
  return Undefined(args.env());
}

// failBuffers(successes): pixel buffer creation fails after that many more successes; a negative
// count lifts the rule.
napi_value FailBuffers(const Args& args) {
  // With 2, two more creations succeed and the third fails; 0 makes the very next one fail.
  CVControlFailCreateAfter(long(args.Int32(0, "the number of successes")));
  return Undefined(args.env());
}

// fail(step, fail = true)
napi_value Fail(const Args& args) {
  VTControlFail(ToStep(args.env(), args[0]), FlagOrTrue(args, 1, "fail"));
  return Undefined(args.env());
}

// hold(step, hold = true): false lets the waiting calls go on.
napi_value Hold(const Args& args) {
  // hold('process') starts holding that step and hold('process', false) releases it; the other
  // step has to be released by a call of its own.
  VTControlHold(ToStep(args.env(), args[0]), FlagOrTrue(args, 1, "hold"));
  return Undefined(args.env());
}

napi_value Waiting(const Args& args) {
  // The step has no default here, so a call without one throws.
  return Number(args.env(), double(VTControlWaiting(ToStep(args.env(), args[0]))));
}

// { value, timescale } of the last frame that reached processing, or null.
napi_value LastFrameTime(const Args& args) {
  napi_env env = args.env();
  const CMTime time = VTControlLastPresentationTime();
  napi_value result = nullptr;
  // Tested first because the value and timescale of an invalid time carry no meaning.
  if (CMTIME_IS_INVALID(time)) {
    napi_get_null(env, &result);
    return result;
  }
  napi_create_object(env, &result);
  // The time stays a fraction of a second instead of being divided: 1001 over 30000 reaches script
  // exactly, while the quotient would be rounded.
  napi_set_named_property(env, result, "value", Number(env, double(time.value)));
  napi_set_named_property(env, result, "timescale", Number(env, double(time.timescale)));
  return result;
}

napi_value FramesSeen(const Args& args) { return Number(args.env(), double(VTControlFramesSeen())); }

napi_value LiveBuffers(const Args& args) { return Number(args.env(), double(CVControlLiveBuffers())); }

}  // namespace

napi_value VideoToolboxNamespace(napi_env env) {
  static const Method methods[] = {
      {"reset", Call<Reset>},
      {"setSupported", Call<SetSupported>},
      {"refuseScale", Call<RefuseScale>},
      {"failBuffers", Call<FailBuffers>},
      {"fail", Call<Fail>},
      {"hold", Call<Hold>},
      {"waiting", Call<Waiting>},
      {"lastFrameTime", Call<LastFrameTime>},
      {"framesSeen", Call<FramesSeen>},
      {"liveBuffers", Call<LiveBuffers>},
  };
  return Namespace(env, methods, sizeof methods / sizeof methods[0]);
}

}  // namespace control

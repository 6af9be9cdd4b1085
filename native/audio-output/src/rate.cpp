// setRate(id, hz): asks CoreAudio to switch a device's nominal rate; CoreAudio decides.
#include <cmath>
#include <string>

#include "host_functions.hpp"
#include "properties.hpp"
#include "values.hpp"

namespace audio_output {
namespace {

constexpr const char* kBadArguments = "setRate(id, hz) needs a device id and a rate between 8 and 768 kHz";

// A numeric string such as "48000" is refused, not converted.
bool IsNumber(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  return napi_typeof(env, value, &type) == napi_ok && type == napi_number;
}

// Truncates toward zero and saturates, so that no id wraps round onto another device.
AudioObjectID ToDeviceId(double value) {
  if (!(value > 0)) return 0;  // negative, zero and NaN
  // Tested before the cast, because converting a double outside the 32-bit range is undefined in
  // C++. 4294967295.5 passes this test and truncates to 4294967295.
  if (value >= 4294967296.0) return 0xFFFFFFFFu;
  return AudioObjectID(value);
}

}  // namespace

napi_value SetRate(napi_env env, napi_callback_info info) {
  size_t argc = 2;
  napi_value argv[2] = {nullptr, nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  double id = 0;
  double hz = 0;
  // The range is written as a negated test so that NaN fails it too; 8000 and 768000 themselves
  // are accepted.
  if (argc < 2 || !IsNumber(env, argv[0]) || !IsNumber(env, argv[1]) ||
      napi_get_value_double(env, argv[0], &id) != napi_ok || napi_get_value_double(env, argv[1], &hz) != napi_ok ||
      !(hz >= 8000 && hz <= 768000)) {
    napi_throw_type_error(env, nullptr, kBadArguments);
    // Throwing only marks an exception as pending, so the function has to return by itself.
    return nullptr;
  }
  const AudioObjectID device = ToDeviceId(id);
  // An id of 0.5 truncates to 0 and ends here, not as a bad argument.
  if (device == kAudioObjectUnknown || !HasOutput(device)) {
    napi_throw_error(env, nullptr, "setRate: no such output device");
    return nullptr;
  }
  const AudioObjectPropertyAddress address =
      Address(kAudioDevicePropertyNominalSampleRate, kAudioObjectPropertyScopeGlobal);
  const Float64 rate = hz;
  const OSStatus status = AudioObjectSetPropertyData(device, &address, 0, nullptr, sizeof rate, &rate);
  if (status != noErr) {
    const std::string message = "setRate: Core Audio refused the rate (OSStatus " + std::to_string(status) + ")";
    napi_throw_error(env, nullptr, message.c_str());
    return nullptr;
  }
  // Reads the device back instead of echoing hz. CoreAudio may apply a change after the set call
  // returns, so this can still be the earlier rate.
  napi_value result = nullptr;
  napi_create_double(env, NominalRate(device), &result);
  return result;
}

}  // namespace audio_output

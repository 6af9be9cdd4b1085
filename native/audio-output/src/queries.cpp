// current() and device(uid): read the present state of the audio system on every call.
#include <memory>
#include <string>

#include "host_functions.hpp"
#include "properties.hpp"
#include "values.hpp"

namespace audio_output {
namespace {

// Gives null for id 0 and for a device without output, so both callers can pass on whatever id
// they hold. The output test runs even after Device has made it, so a device that loses its output
// in between also yields null.
napi_value DeviceInfo(napi_env env, AudioObjectID id) {
  if (id == kAudioObjectUnknown || !HasOutput(id)) return Null(env);
  napi_value record = nullptr;
  napi_create_object(env, &record);
  SetNumber(env, record, "id", id);
  SetString(env, record, "uid", StringProperty(id, kAudioDevicePropertyDeviceUID));
  SetString(env, record, "name", StringProperty(id, kAudioObjectPropertyName));
  const std::string transport = Transport(id);
  SetString(env, record, "transport", transport);
  if (transport == "built-in") {
    // With no source to report, the key is left off the record rather than set to null.
    if (auto source = DataSource(id)) SetString(env, record, "dataSource", *source);
  }
  // A rate that cannot be read arrives as 0; the rest of the record is still returned.
  SetNumber(env, record, "rate", NominalRate(id));
  const std::vector<Float64> rates = ListedRates(id);
  napi_value list = nullptr;
  napi_create_array_with_length(env, rates.size(), &list);
  for (std::size_t i = 0; i < rates.size(); ++i) {
    napi_value rate = nullptr;
    napi_create_double(env, rates[i], &rate);
    napi_set_element(env, list, uint32_t(i), rate);
  }
  napi_set_named_property(env, record, "rates", list);
  return record;
}

}  // namespace

napi_value Current(napi_env env, napi_callback_info) {
  return DeviceInfo(env, DefaultOutput());
}

napi_value Device(napi_env env, napi_callback_info info) {
  size_t argc = 1;
  napi_value argv[1] = {nullptr};
  napi_get_cb_info(env, info, &argc, argv, nullptr, nullptr);
  // With no buffer, the call only measures: "abc" gives length 3, the buffer gets 4 bytes for the
  // terminator, and copied is 3 again.
  size_t length = 0;
  // Fails for anything but a string: a query that finds nothing gives null, never an error.
  if (argc < 1 || napi_get_value_string_utf8(env, argv[0], nullptr, 0, &length) != napi_ok) return Null(env);
  auto buffer = std::make_unique<char[]>(length + 1);
  size_t copied = 0;
  napi_get_value_string_utf8(env, argv[0], buffer.get(), length + 1, &copied);
  const std::string wanted(buffer.get(), copied);
  // The first match in CoreAudio's order wins.
  for (AudioObjectID id : AllDevices()) {
    if (HasOutput(id) && StringProperty(id, kAudioDevicePropertyDeviceUID) == wanted) return DeviceInfo(env, id);
  }
  return Null(env);
}

}  // namespace audio_output

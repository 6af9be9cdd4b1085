/*
 * Lets a script change and observe the Core Audio device model: its devices, rates, data sources,
 * forced failures and notifications. Each function converts its arguments and then makes one
 * CAControl call, so a bad argument throws before that call is made. The state lives behind those
 * calls and none is kept here. AddDevice does the most work, as it gathers an options object into
 * one CAControlDevice whose pointers refer to its own locals.
 */
#include <CoreAudio/TestControl.h>

#include <string>
#include <vector>

#include "control.hpp"

namespace control {
namespace {

// Owns the bytes a CAControlText points at.
struct TextField {
  // Separates null text from empty text: View gives a null pointer for the first and a valid
  // pointer with size 0 for the second.
  bool present = true;
  std::string bytes;

  // The view borrows the bytes, so the TextField must stay alive and unmoved while the view is in
  // use; a short string may be stored inside the object itself.
  CAControlText View() const { return {present ? bytes.data() : nullptr, bytes.size()}; }
};

// A missing key gives empty text, null gives absent text, and a string gives its bytes. Other
// types throw, with the key as the label.
TextField ReadText(napi_env env, napi_value spec, const char* key) {
  TextField text;
  if (auto value = Field(env, spec, key)) {
    if (IsNull(env, *value)) {
      text.present = false;
    } else {
      text.bytes = ToString(env, *value, key);
    }
  }
  return text;
}

// Each entry is a single rate or a [minimum, maximum] pair.
std::vector<AudioValueRange> ReadRates(napi_env env, napi_value list) {
  std::vector<AudioValueRange> ranges;
  for (napi_value entry : ToArray(env, list, "rates")) {
    bool isArray = false;
    napi_is_array(env, entry, &isArray);
    if (!isArray) {
      const double rate = ToNumber(env, entry, "a rate");
      // A single rate becomes a range with equal ends: [44100, [8000, 96000]] yields {44100,
      // 44100} and {8000, 96000}.
      ranges.push_back({rate, rate});
      continue;
    }
    std::vector<napi_value> pair = ToArray(env, entry, "a rate range");
    if (pair.size() != 2) throw ArgumentError("a rate range must be [minimum, maximum]");
    ranges.push_back({ToNumber(env, pair[0], "a range minimum"), ToNumber(env, pair[1], "a range maximum")});
  }
  return ranges;
}

// addDevice({id, uid, name, transport, output, input, dataSource, rate, rates, deferRateChanges})
napi_value AddDevice(const Args& args) {
  napi_env env = args.env();
  napi_value spec = args.Object(0, "the device");
  // Fields the spec leaves out keep what this initialisation gives them, except the output stream
  // count and the nominal rate, which get defaults of 1 and 48000 below.
  CAControlDevice device{};
  if (auto id = Field(env, spec, "id")) device.id = ToUint32(env, *id, "id");
  // Both texts need named locals, because device.uid and device.name point into them until
  // CAControlAddDevice returns.
  const TextField uid = ReadText(env, spec, "uid");
  const TextField name = ReadText(env, spec, "name");
  device.uid = uid.View();
  device.name = name.View();
  if (auto transport = Field(env, spec, "transport")) device.transport = ToFourCharCode(env, *transport, "transport");
  device.outputStreams = 1;
  if (auto output = Field(env, spec, "output")) device.outputStreams = ToUint32(env, *output, "output");
  if (auto input = Field(env, spec, "input")) device.inputStreams = ToUint32(env, *input, "input");
  if (auto source = Field(env, spec, "dataSource")) {
    // The flag tells a device without a data source from one whose source code happens to be 0.
    device.hasDataSource = true;
    device.dataSource = ToFourCharCode(env, *source, "dataSource");
  }
  device.nominalRate = 48000;
  if (auto rate = Field(env, spec, "rate")) device.nominalRate = ToNumber(env, *rate, "rate");
  std::vector<AudioValueRange> rates;
  if (auto list = Field(env, spec, "rates")) rates = ReadRates(env, *list);
  // Taken only once the list is complete, since a growing vector would move its storage. A missing
  // list and an empty one both give a count of 0.
  device.rates = rates.data();
  device.rateCount = UInt32(rates.size());
  if (auto defer = Field(env, spec, "deferRateChanges")) {
    bool value = false;
    if (napi_get_value_bool(env, *defer, &value) != napi_ok) throw ArgumentError("deferRateChanges must be a boolean");
    device.deferRateChanges = value;
  }
  const AudioObjectID id = CAControlAddDevice(&device);
  // The unknown id signals a refusal. Otherwise script gets the id that the call returned, which
  // is the one to use when the spec named none.
  if (id == kAudioObjectUnknown) throw ArgumentError("addDevice: the id is taken or reserved");
  return Number(env, id);
}

napi_value RemoveDevice(const Args& args) {
  // The control call's answer goes back as a boolean; a false result is not turned into an
  // exception. SetRate and SetDataSource do the same.
  return Boolean(args.env(), CAControlRemoveDevice(args.Uint32(0, "the device id")));
}

napi_value SetDefaultOutput(const Args& args) {
  CAControlSetDefaultOutput(args.Uint32(0, "the device id"));
  return Undefined(args.env());
}

napi_value SetRate(const Args& args) {
  return Boolean(args.env(), CAControlSetNominalRate(args.Uint32(0, "the device id"), args.Number(1, "the rate")));
}

napi_value SetDataSource(const Args& args) {
  return Boolean(args.env(),
                 CAControlSetDataSource(args.Uint32(0, "the device id"), args.FourCharCode(1, "the data source")));
}

// Names must match exactly, including case; anything else throws with the list of accepted names.
CAControlOperation ToOperation(napi_env env, napi_value value) {
  const std::string name = ToString(env, value, "the operation");
  if (name == "size") return kCAControlGetSize;
  if (name == "get") return kCAControlGetData;
  if (name == "set") return kCAControlSetData;
  if (name == "add") return kCAControlAddListener;
  if (name == "remove") return kCAControlRemoveListener;
  throw ArgumentError("the operation must be one of size, get, set, add, remove");
}

// fail(objectId, selector, scope, operation, status): status 0 lifts the failure.
napi_value Fail(const Args& args) {
  // The status is read as signed because an OSStatus can be negative, so -50 is accepted. C++
  // leaves the evaluation order of these arguments open, so with several bad ones the reported one
  // is not fixed.
  CAControlFail(args.Uint32(0, "the object id"), args.FourCharCode(1, "the selector"), args.FourCharCode(2, "the scope"),
                ToOperation(args.env(), args[3]), args.Int32(4, "the status"));
  return Undefined(args.env());
}

// notify(objectId, [[selector, scope], ...]): one notification carrying all the addresses.
napi_value Notify(const Args& args) {
  napi_env env = args.env();
  std::vector<AudioObjectPropertyAddress> addresses;
  // The whole list is converted before the notification goes out, so one malformed pair means that
  // none of the addresses is notified.
  for (napi_value entry : ToArray(env, args[1], "the addresses")) {
    std::vector<napi_value> pair = ToArray(env, entry, "an address");
    if (pair.size() != 2) throw ArgumentError("an address must be [selector, scope]");
    // Script gives only selector and scope; the element is fixed to the main one.
    addresses.push_back({ToFourCharCode(env, pair[0], "a selector"), ToFourCharCode(env, pair[1], "a scope"),
                         kAudioObjectPropertyElementMain});
  }
  CAControlNotify(args.Uint32(0, "the object id"), UInt32(addresses.size()), addresses.data());
  return Undefined(env);
}

// "pipewire" or "model": which one serves the property calls in this process.
napi_value Backend(const Args& args) {
  napi_value name = nullptr;
  // NAPI_AUTO_LENGTH makes Node-API measure the text, so the backend name must be null-terminated.
  napi_create_string_utf8(args.env(), CAControlBackend(), NAPI_AUTO_LENGTH, &name);
  return name;
}

napi_value ListenerCount(const Args& args) {
  return Number(args.env(), double(CAControlListenerCount()));
}

napi_value Settle(const Args& args) {
  CAControlSettle();
  return Undefined(args.env());
}

napi_value Reset(const Args& args) {
  CAControlReset();
  return Undefined(args.env());
}

}  // namespace

// The row count comes from the array itself, so a new function needs only a new row here.
napi_value CoreAudioNamespace(napi_env env) {
  static const Method methods[] = {
      {"reset", Call<Reset>},
      {"addDevice", Call<AddDevice>},
      {"removeDevice", Call<RemoveDevice>},
      {"setDefaultOutput", Call<SetDefaultOutput>},
      {"setRate", Call<SetRate>},
      {"setDataSource", Call<SetDataSource>},
      {"fail", Call<Fail>},
      {"notify", Call<Notify>},
      {"backend", Call<Backend>},
      {"listenerCount", Call<ListenerCount>},
      {"settle", Call<Settle>},
  };
  return Namespace(env, methods, sizeof methods / sizeof methods[0]);
}

}  // namespace control

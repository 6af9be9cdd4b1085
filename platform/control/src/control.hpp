// The test-only control addon: one namespace object per stand-in (coreAudio, dispatch, ...), each
// a handful of functions that change or observe that stand-in as the system would. A stand-in's
// namespace lives in a file of its own and calls the stand-in's TestControl.h.
#pragma once

#include <node_api.h>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace control {

// Thrown by a namespace function for bad arguments; the host gets a TypeError with the message.
struct ArgumentError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class Args {
 public:
  Args(napi_env env, napi_callback_info info);
  napi_env env() const { return env_; }
  std::size_t size() const { return values_.size(); }
  napi_value operator[](std::size_t i) const;

  double Number(std::size_t i, const char* what) const;
  std::uint32_t Uint32(std::size_t i, const char* what) const;
  std::int32_t Int32(std::size_t i, const char* what) const;
  std::uint32_t FourCharCode(std::size_t i, const char* what) const;
  napi_value Object(std::size_t i, const char* what) const;

 private:
  napi_env env_;
  std::vector<napi_value> values_;
};

// Value helpers, for arguments and for the fields of an options object.
bool IsUndefined(napi_env env, napi_value value);
bool IsNull(napi_env env, napi_value value);
double ToNumber(napi_env env, napi_value value, const char* what);
std::uint32_t ToUint32(napi_env env, napi_value value, const char* what);
// A four-character code given as its four characters ("dev#") or as a number.
std::uint32_t ToFourCharCode(napi_env env, napi_value value, const char* what);
std::string ToString(napi_env env, napi_value value, const char* what);
std::vector<napi_value> ToArray(napi_env env, napi_value value, const char* what);
// The named field, or nullopt when it is absent or undefined.
std::optional<napi_value> Field(napi_env env, napi_value object, const char* key);

napi_value Number(napi_env env, double value);
napi_value Boolean(napi_env env, bool value);
napi_value Undefined(napi_env env);

using Body = napi_value (*)(const Args& args);
struct Method {
  const char* name;
  napi_callback callback;
};

// Turns a body into a Node-API callback that reports ArgumentError as a TypeError.
template <Body body>
napi_value Call(napi_env env, napi_callback_info info) {
  try {
    return body(Args(env, info));
  } catch (const ArgumentError& error) {
    napi_throw_type_error(env, nullptr, error.what());
  } catch (const std::exception& error) {
    napi_throw_error(env, nullptr, error.what());
  }
  return nullptr;
}

napi_value Namespace(napi_env env, const Method* methods, std::size_t count);

napi_value CoreAudioNamespace(napi_env env);
napi_value CoreFoundationNamespace(napi_env env);
napi_value DispatchNamespace(napi_env env);
napi_value MediaPlayerNamespace(napi_env env);
napi_value VideoToolboxNamespace(napi_env env);
napi_value IOSurfaceNamespace(napi_env env);

}  // namespace control

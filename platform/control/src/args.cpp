/*
 * Reads the arguments of a Node-API call into C++ values and builds the values handed back to
 * script. Args captures the call's values once; its typed readers check them, largely through the
 * free converters, and throw ArgumentError with the caller's label in the message. The Call
 * template in control.hpp catches that and raises a TypeError, so code after a reader can rely on
 * its result. Namespace builds the object whose functions are those callbacks.
 */
#include "control.hpp"

#include <cmath>

namespace control {

Args::Args(napi_env env, napi_callback_info info) : env_(env) {
  size_t argc = 0;
  // With no array to fill, this call reports only the count; the second one then fills a vector of
  // exactly that size.
  napi_get_cb_info(env, info, &argc, nullptr, nullptr, nullptr);
  values_.resize(argc);
  napi_get_cb_info(env, info, &argc, values_.data(), nullptr, nullptr);
}

napi_value Args::operator[](std::size_t i) const {
  // An index past the end reads as undefined, so the typed readers reject a missing argument like
  // an explicit undefined. Only size() tells the two apart.
  if (i < values_.size()) return values_[i];
  return Undefined(env_);
}

double Args::Number(std::size_t i, const char* what) const {
  return ToNumber(env_, (*this)[i], what);
}

std::uint32_t Args::Uint32(std::size_t i, const char* what) const {
  return ToUint32(env_, (*this)[i], what);
}

std::int32_t Args::Int32(std::size_t i, const char* what) const {
  const double value = Number(i, what);
  // NaN differs from its own truncation and so fails the first test; infinities fail the range
  // tests. The check has to precede the cast, because converting an out-of-range double to an
  // integer is undefined behaviour.
  if (value != std::trunc(value) || value < -2147483648.0 || value > 2147483647.0) {
    throw ArgumentError(std::string(what) + " must be a 32-bit integer");
  }
  return std::int32_t(value);
}

std::uint32_t Args::FourCharCode(std::size_t i, const char* what) const {
  return ToFourCharCode(env_, (*this)[i], what);
}

napi_value Args::Object(std::size_t i, const char* what) const {
  napi_valuetype type = napi_undefined;
  napi_typeof(env_, (*this)[i], &type);
  // Null and functions have type tags of their own and are rejected here, while an array counts as
  // napi_object and passes.
  if (type != napi_object) throw ArgumentError(std::string(what) + " must be an object");
  return (*this)[i];
}

bool IsUndefined(napi_env env, napi_value value) {
  napi_valuetype type = napi_null;
  napi_typeof(env, value, &type);
  return type == napi_undefined;
}

bool IsNull(napi_env env, napi_value value) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  return type == napi_null;
}

double ToNumber(napi_env env, napi_value value, const char* what) {
  double number = 0;
  // Node-API does not coerce here: the string "5" throws instead of becoming 5.
  if (napi_get_value_double(env, value, &number) != napi_ok) throw ArgumentError(std::string(what) + " must be a number");
  return number;
}

std::uint32_t ToUint32(napi_env env, napi_value value, const char* what) {
  const double number = ToNumber(env, value, what);
  if (number != std::trunc(number) || number < 0 || number > 4294967295.0) {
    throw ArgumentError(std::string(what) + " must be an unsigned 32-bit integer");
  }
  return std::uint32_t(number);
}

std::uint32_t ToFourCharCode(napi_env env, napi_value value, const char* what) {
  napi_valuetype type = napi_undefined;
  napi_typeof(env, value, &type);
  // A number is taken as the code itself, under the same range rule as ToUint32.
  if (type == napi_number) return ToUint32(env, value, what);
  if (type == napi_string) {
    char16_t units[5] = {};
    size_t length = 0;
    napi_get_value_string_utf16(env, value, units, 5, &length);
    if (length == 4 && units[0] < 256 && units[1] < 256 && units[2] < 256 && units[3] < 256) {
      // The first character lands in the highest byte: "dev#" is 0x64, 0x65, 0x76, 0x23 and gives
      // 0x64657623. Each unit must be below 256 to fit its byte.
      return (std::uint32_t(units[0]) << 24) | (std::uint32_t(units[1]) << 16) | (std::uint32_t(units[2]) << 8) |
             std::uint32_t(units[3]);
    }
  }
  throw ArgumentError(std::string(what) + " must be a four-character code or a number");
}

std::string ToString(napi_env env, napi_value value, const char* what) {
  size_t length = 0;
  if (napi_get_value_string_utf8(env, value, nullptr, 0, &length) != napi_ok) {
    throw ArgumentError(std::string(what) + " must be a string");
  }
  // The length is in UTF-8 bytes without the terminator, which Node-API writes as well. The extra
  // byte makes room for it and the final resize drops it.
  std::string text(length + 1, '\0');
  napi_get_value_string_utf8(env, value, text.data(), text.size(), &length);
  text.resize(length);
  return text;
}

std::vector<napi_value> ToArray(napi_env env, napi_value value, const char* what) {
  bool isArray = false;
  napi_is_array(env, value, &isArray);
  if (!isArray) throw ArgumentError(std::string(what) + " must be an array");
  uint32_t length = 0;
  napi_get_array_length(env, value, &length);
  std::vector<napi_value> items(length);
  // Elements are not checked here; a hole arrives as undefined and is left to the caller's
  // converter.
  for (uint32_t i = 0; i < length; ++i) napi_get_element(env, value, i, &items[i]);
  return items;
}

std::optional<napi_value> Field(napi_env env, napi_value object, const char* key) {
  napi_value value = nullptr;
  // Null is not undefined, so it comes back as a value and callers can give it a meaning of its
  // own.
  if (napi_get_named_property(env, object, key, &value) != napi_ok || IsUndefined(env, value)) return std::nullopt;
  return value;
}

napi_value Number(napi_env env, double value) {
  napi_value result = nullptr;
  napi_create_double(env, value, &result);
  return result;
}

napi_value Boolean(napi_env env, bool value) {
  napi_value result = nullptr;
  napi_get_boolean(env, value, &result);
  return result;
}

napi_value Undefined(napi_env env) {
  napi_value result = nullptr;
  napi_get_undefined(env, &result);
  return result;
}

napi_value Namespace(napi_env env, const Method* methods, std::size_t count) {
  std::vector<napi_property_descriptor> properties;
  for (std::size_t i = 0; i < count; ++i) {
    // With napi_enumerable alone, the functions show up in Object.keys but script cannot reassign
    // or delete them.
    properties.push_back({methods[i].name, nullptr, methods[i].callback, nullptr, nullptr, nullptr,
                          napi_enumerable, nullptr});
  }
  napi_value object = nullptr;
  napi_create_object(env, &object);
  napi_define_properties(env, object, properties.size(), properties.data());
  return object;
}

}  // namespace control

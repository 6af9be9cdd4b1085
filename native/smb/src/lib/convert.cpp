/*
 * Turns host arguments into native values on the way in, and native results into host objects,
 * arrays and Buffers on the way out. Inbound checks look at the JavaScript type first and throw a
 * coded error on a mismatch, so nothing is coerced from another type. Connection options are read
 * field by field through the same checks. Read results differ from the other outbound values:
 * their memory may pass to the host, and a finaliser then frees it.
 */
#include "convert.hpp"

#include <cstring>

#include "binding.hpp"

namespace vantrel::smb_addon {
namespace {

// How a value is named in conversion messages: its type and, for primitives, the value.
std::string describe(const Napi::Value& v) {
  // No default case: the return after the switch serves only a type outside the listed ones.
  switch (v.Type()) {
    case napi_undefined:
      return "Undefined";
    case napi_null:
      return "Null";
    case napi_boolean:
      return v.As<Napi::Boolean>().Value() ? "Boolean true" : "Boolean false";
    case napi_number:
      return "Number " + v.ToString().Utf8Value();
    case napi_string: {
      std::string s = v.As<Napi::String>().Utf8Value();
      // The limit counts UTF-8 bytes, so a 70-byte string shows its first 64 bytes and three dots.
      if (s.size() > 64) s = s.substr(0, 64) + "...";
      return "String \"" + s + "\"";
    }
    case napi_symbol:
      return "Symbol";
    case napi_object:
      return v.IsArray() ? "Array" : "Object";
    case napi_function:
      return "Function";
    case napi_external:
      return "External";
    case napi_bigint:
      return "BigInt";
  }
  return "value";
}

// Being noreturn, it lets callers cast right after their type check. The string "5" as timeoutMs
// gives: Failed to convert JavaScript value `String "5"` into an unsigned 32-bit integer on
// ConnectOptions.timeoutMs.
[[noreturn]] void conversion_failed(const Napi::Value& v, std::string_view code,
                                    std::string_view into, const std::string& where) {
  throw binding_error(v.Env(), code,
                      "Failed to convert JavaScript value `" + describe(v) + "` into " +
                          std::string(into) + " on " + where);
}

// A field counts as absent only when missing or undefined.
std::optional<Napi::Value> field(const Napi::Object& o, const char* name) {
  Napi::Value v = o.Get(name);
  // Null counts as present, so a null domain goes on to the string check and fails there with
  // StringExpected.
  if (v.IsUndefined()) return std::nullopt;
  return v;
}

Napi::Value required_field(const Napi::Object& o, const char* name) {
  auto v = field(o, name);
  if (!v) {
    throw binding_error(o.Env(), "InvalidArg",
                        std::string("Missing field `") + name + "` on ConnectOptions." + name);
  }
  return *v;
}

constexpr const char* record = "ConnectOptions.";

// The hint is the read's block; deleting it gives the memory back for later reads.
void free_read_buffer(napi_env /*env*/, void* /*data*/, void* hint) {
  delete static_cast<ReadBlock*>(hint);
}

}  // namespace

std::string to_string_arg(const Napi::Value& v, const std::string& where) {
  if (!v.IsString()) conversion_failed(v, "StringExpected", "a string", where);
  return v.As<Napi::String>().Utf8Value();
}

double to_number_arg(const Napi::Value& v, const std::string& where) {
  if (!v.IsNumber()) conversion_failed(v, "NumberExpected", "a number", where);
  return v.As<Napi::Number>().DoubleValue();
}

uint32_t to_uint32_arg(const Napi::Value& v, const std::string& where) {
  if (!v.IsNumber()) conversion_failed(v, "NumberExpected", "an unsigned 32-bit integer", where);
  // For example 1.9 becomes 1, -1 becomes 4294967295 and NaN becomes 0; none of them throws.
  return v.As<Napi::Number>().Uint32Value();
}

ConnectArgs to_connect_args(const Napi::Value& v) {
  // IsObject also accepts functions, hence the second test. An array passes here and normally
  // fails below on its missing address.
  if (!v.IsObject() || v.IsFunction()) {
    conversion_failed(v, "ObjectExpected", "an object", "ConnectOptions");
  }
  Napi::Object o = v.As<Napi::Object>();
  ConnectArgs a;
  // Fields are checked in this order, so with several bad ones the host hears only of the first.
  a.address = to_string_arg(required_field(o, "address"), std::string(record) + "address");
  a.username = to_string_arg(required_field(o, "username"), std::string(record) + "username");
  a.password = to_string_arg(required_field(o, "password"), std::string(record) + "password");
  // When absent, the member keeps the value ConnectArgs starts with.
  if (auto d = field(o, "domain")) a.domain = to_string_arg(*d, std::string(record) + "domain");
  if (auto t = field(o, "timeoutMs")) {
    a.timeout_ms = to_uint32_arg(*t, std::string(record) + "timeoutMs");
  }
  return a;
}

Napi::Value share_records_to_js(Napi::Env env, const std::vector<ShareRecord>& shares) {
  Napi::Array out = Napi::Array::New(env, shares.size());
  for (uint32_t i = 0; i < shares.size(); ++i) {
    Napi::Object o = Napi::Object::New(env);
    o.Set("name", Napi::String::New(env, shares[i].name));
    o.Set("disk", Napi::Boolean::New(env, shares[i].disk));
    o.Set("comment", Napi::String::New(env, shares[i].comment));
    out.Set(i, o);
  }
  return out;
}

Napi::Object entry_record_to_js(Napi::Env env, const EntryRecord& e) {
  Napi::Object o = Napi::Object::New(env);
  o.Set("name", Napi::String::New(env, e.name));
  o.Set("folder", Napi::Boolean::New(env, e.folder));
  // Host numbers are doubles, so integers are exact only up to 2^53.
  o.Set("size", Napi::Number::New(env, e.size));
  o.Set("modifiedMs", Napi::Number::New(env, e.modified_ms));
  o.Set("link", Napi::Boolean::New(env, e.link));
  o.Set("hidden", Napi::Boolean::New(env, e.hidden));
  return o;
}

Napi::Value entry_records_to_js(Napi::Env env, const std::vector<EntryRecord>& entries) {
  Napi::Array out = Napi::Array::New(env, entries.size());
  for (uint32_t i = 0; i < entries.size(); ++i) {
    // A scope per entry keeps a huge folder from piling up handles.
    Napi::HandleScope scope(env);
    // The array was created outside the scope and holds the object, so the entry survives when its
    // handle is dropped.
    out.Set(i, entry_record_to_js(env, entries[i]));
  }
  return out;
}

Napi::Value read_result_to_js(Napi::Env env, ReadResult result) {
  // An empty read gets an ordinary empty Buffer, and its block is freed with the by-value result.
  if (result.size == 0) return Napi::Buffer<uint8_t>::New(env, 0);
  // The block moves to the heap because it must outlive this call as the finaliser's hint. Its
  // data pointer is taken only after the move, from the object that will own the memory.
  auto block = std::make_unique<ReadBlock>(std::move(result.block));
  napi_value buf;
  napi_status status = napi_create_external_buffer(env, result.size, block->data(),
                                                   free_read_buffer, block.get(), &buf);
  if (status == napi_ok) {
    block.release();  // now owned by the Buffer's finaliser
    return Napi::Value(env, buf);
  }
  // Some runtimes forbid Buffers over outside memory. The bytes are copied instead, and the
  // unique_ptr frees the block on return.
  if (status == napi_no_external_buffers_allowed) {
    return Napi::Buffer<uint8_t>::Copy(env, reinterpret_cast<const uint8_t*>(block->data()),
                                       result.size);
  }
  NAPI_THROW_IF_FAILED(env, status, Napi::Value());
  return Napi::Value();
}

}  // namespace vantrel::smb_addon

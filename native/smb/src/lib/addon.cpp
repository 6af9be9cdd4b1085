// Module entry: registers connect, version, panicForTest and the SmbSession and SmbReader
// classes. Each method converts its arguments here and hands its body to the runtime.
#include <memory>
#include <string>

#include <napi.h>

#include "binding.hpp"
#include "convert.hpp"
#include "operations.hpp"

namespace vantrel::smb_addon {
namespace {

// Exposes SMB sessions and file readers to JavaScript through Node-API. A call enters through
// entry, which turns C++ exceptions into JavaScript ones; the function then unwraps its handle,
// converts its arguments and gives start_call a coroutine plus a converter for the result. connect
// runs on the runtime's executor, while session and reader work runs on the strand of its slot.
// Instances come only from instantiate, which opens the constructor for the length of one call.
// The version function and the reader's getters answer at once without start_call.
constexpr const char* addon_version = "0.1.0";
constexpr const char* no_constructor = "Class contains no `constructor`, can not new it!";

// What the host objects wrap. The runtime reference keeps the io_context alive for as long as
// a client made on it may still be released.
struct SessionHandle {
  // Declared before slot on purpose: members are destroyed in reverse order, so the slot is
  // released while the runtime is still held. ReaderHandle keeps the same order.
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<SessionSlot> slot;
};

// Size and modification time are stored when the reader is opened, as doubles because that is what
// a JavaScript Number holds; integers are exact up to 2^53.
struct ReaderHandle {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ReaderSlot> slot;
  double size = 0;
  double modified_ms = 0;
};

// Tags prove that `this` is one of our instances before it is unwrapped.
constexpr napi_type_tag session_tag = {0x6d1f0c2a9b3e4d57ULL, 0x8a2e61f04c7b9d13ULL};
// Must stay different from session_tag, since this difference is what stops a reader from being
// cast to a SessionHandle.
constexpr napi_type_tag reader_tag = {0x3c5a7e9102b4d6f8ULL, 0x1e3d5c7b9a0f2e4dULL};

// Left undefined, so using a handle type without its own name and tag fails to compile.
template <class Handle>
struct ClassTraits;
template <>
struct ClassTraits<SessionHandle> {
  static constexpr const char* name = "SmbSession";
  static constexpr const napi_type_tag* tag = &session_tag;
};
template <>
struct ClassTraits<ReaderHandle> {
  static constexpr const char* name = "SmbReader";
  static constexpr const napi_type_tag* tag = &reader_tag;
};

// The reference points into memory owned by the JavaScript object, so use it only in the
// synchronous part of a call. Result converters capture what they need by value, because the
// object may be collected before they run.
template <class Handle>
Handle& unwrap_this(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  napi_value self = info.This();
  bool tagged = false;
  napi_valuetype type;
  napi_typeof(env, self, &type);
  // The tag check needs an object; for a primitive or undefined `this` the flag stays false and
  // the InvalidArg error below is thrown.
  if (type == napi_object) napi_check_object_type_tag(env, self, ClassTraits<Handle>::tag, &tagged);
  void* native = nullptr;
  // The tag is tested before unwrapping because napi_unwrap returns whatever pointer an object
  // wraps, and the cast below can't check its type.
  if (!tagged || napi_unwrap(env, self, &native) != napi_ok || native == nullptr) {
    throw binding_error(env, "InvalidArg",
                        std::string("`this` is not an instance of ") + ClassTraits<Handle>::name);
  }
  return *static_cast<Handle*>(native);
}

template <class Handle>
void finalize_handle(napi_env /*env*/, void* data, void* /*hint*/) {
  // Calls still in flight hold their own references; the slot goes with the last of them.
  delete static_cast<Handle*>(data);
}

// Host thread: a new instance of one of our classes wrapping `handle`.
template <class Handle>
Napi::Object instantiate(Napi::Env env, Napi::FunctionReference& cls, std::unique_ptr<Handle> handle) {
  AddonEnv& ae = addon_env(env);
  // The flag must be cleared on both paths. If it stayed set after a failed New, a script could
  // construct instances with no handle behind them.
  ae.constructing = true;
  Napi::Object obj;
  try {
    obj = cls.New({});
  } catch (...) {
    ae.constructing = false;
    throw;
  }
  ae.constructing = false;
  // Until napi_wrap succeeds the unique_ptr still owns the handle, so a failure in either step
  // throws and frees it.
  NAPI_THROW_IF_FAILED(env, napi_type_tag_object(env, obj, ClassTraits<Handle>::tag), Napi::Object());
  NAPI_THROW_IF_FAILED(env, napi_wrap(env, obj, handle.get(), finalize_handle<Handle>, nullptr, nullptr),
                       Napi::Object());
  // From here the finalizer owns the handle; without the release it would be deleted twice.
  handle.release();
  return obj;
}

// Shared by both classes: only the addon may create instances.
Napi::Value construct(const Napi::CallbackInfo& info) {
  // The flag is set only while instantiate runs cls.New, so `new SmbSession()` in a script ends in
  // this error.
  if (!addon_env(info.Env()).constructing) {
    throw binding_error(info.Env(), "GenericFailure", no_constructor);
  }
  return info.This();
}

// ---- exports ----

Napi::Value connect(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  // Arguments are converted before any work starts, because JavaScript values may be touched only
  // on the host thread. The coroutine receives plain C++ data.
  ConnectArgs args = to_connect_args(info[0]);
  auto runtime = addon_env(env).runtime;
  // There is no slot yet and so no strand, which is why this runs on the plain executor. The
  // captured runtime stays alive during the connect and then moves on into the new handle.
  return start_call(env, runtime->executor(), connect_session(std::move(args)),
                    [runtime](Napi::Env env, std::shared_ptr<SessionSlot> slot) -> Napi::Value {
                      auto handle = std::make_unique<SessionHandle>(SessionHandle{runtime, std::move(slot)});
                      return instantiate(env, addon_env(env).session_class, std::move(handle));
                    });
}

Napi::Value version(const Napi::CallbackInfo& info) {
  return Napi::String::New(info.Env(), addon_version);
}

Napi::Value undefined_result(Napi::Env env) { return env.Undefined(); }

Napi::Value panic_for_test_js(const Napi::CallbackInfo& info) {
  return start_call(info.Env(), addon_env(info.Env()).runtime->executor(), panic_for_test(), undefined_result);
}

// ---- SmbSession ----

Napi::Value session_close(const Napi::CallbackInfo& info) {
  auto& h = unwrap_this<SessionHandle>(info);
  // Closing goes through the same strand as the session's other calls, so its steps never run at
  // the same moment as theirs.
  return start_call(info.Env(), h.slot->strand, close_session(h.slot), undefined_result);
}

Napi::Value session_list_shares(const Napi::CallbackInfo& info) {
  auto& h = unwrap_this<SessionHandle>(info);
  return start_call(info.Env(), h.slot->strand, list_shares(h.slot),
                    [](Napi::Env env, std::vector<ShareRecord> shares) {
                      return share_records_to_js(env, shares);
                    });
}

Napi::Value session_list_directory(const Napi::CallbackInfo& info) {
  // The instance check comes first, so a foreign `this` is reported before a bad argument.
  auto& h = unwrap_this<SessionHandle>(info);
  std::string share = to_string_arg(info[0], "SmbSession.listDirectory.share");
  std::string path = to_string_arg(info[1], "SmbSession.listDirectory.path");
  return start_call(info.Env(), h.slot->strand, list_directory(h.slot, std::move(share), std::move(path)),
                    [](Napi::Env env, std::vector<EntryRecord> entries) {
                      return entry_records_to_js(env, entries);
                    });
}

Napi::Value session_stat(const Napi::CallbackInfo& info) {
  auto& h = unwrap_this<SessionHandle>(info);
  std::string share = to_string_arg(info[0], "SmbSession.stat.share");
  std::string path = to_string_arg(info[1], "SmbSession.stat.path");
  return start_call(info.Env(), h.slot->strand, stat_item(h.slot, std::move(share), std::move(path)),
                    [](Napi::Env env, EntryRecord e) -> Napi::Value { return entry_record_to_js(env, e); });
}

Napi::Value session_open_reader(const Napi::CallbackInfo& info) {
  auto& h = unwrap_this<SessionHandle>(info);
  std::string share = to_string_arg(info[0], "SmbSession.openReader.share");
  std::string path = to_string_arg(info[1], "SmbSession.openReader.path");
  // Copied out of the handle because the converter runs later, when the session object may already
  // have been collected.
  auto runtime = h.runtime;
  return start_call(info.Env(), h.slot->strand, open_reader(h.slot, std::move(share), std::move(path)),
                    [runtime](Napi::Env env, OpenedReader r) -> Napi::Value {
                      auto handle = std::make_unique<ReaderHandle>(
                          ReaderHandle{runtime, std::move(r.slot), r.size, r.modified_ms});
                      return instantiate(env, addon_env(env).reader_class, std::move(handle));
                    });
}

// ---- SmbReader ----

Napi::Value reader_read_at(const Napi::CallbackInfo& info) {
  auto& h = unwrap_this<ReaderHandle>(info);
  // The offset is taken as a double so that positions beyond the 32-bit range can be given; the
  // length is limited to 32 bits.
  double offset = to_number_arg(info[0], "SmbReader.readAt.offset");
  uint32_t length = to_uint32_arg(info[1], "SmbReader.readAt.length");
  // Fetched here because addon_env belongs to the host thread. It is a local copy, so the move
  // below leaves the environment's own member intact.
  auto buffers = addon_env(info.Env()).read_buffers;
  return start_call(info.Env(), h.slot->strand, read_at(h.slot, offset, length, std::move(buffers)),
                    [](Napi::Env env, ReadResult r) { return read_result_to_js(env, std::move(r)); });
}

Napi::Value reader_close(const Napi::CallbackInfo& info) {
  auto& h = unwrap_this<ReaderHandle>(info);
  return start_call(info.Env(), h.slot->strand, close_reader(h.slot), undefined_result);
}

Napi::Value reader_size(const Napi::CallbackInfo& info) {
  // Reads the stored value and doesn't look at the slot, so the answer is the same after close().
  return Napi::Number::New(info.Env(), unwrap_this<ReaderHandle>(info).size);
}

Napi::Value reader_modified_ms(const Napi::CallbackInfo& info) {
  return Napi::Number::New(info.Env(), unwrap_this<ReaderHandle>(info).modified_ms);
}

// ---- registration ----

// Raw Node-API callback around a node-addon-api style function: C++ exceptions become JS throws.
template <Napi::Value (*F)(const Napi::CallbackInfo&)>
napi_value entry(napi_env env, napi_callback_info cbinfo) {
  // C++ exceptions must not cross the C interface of Node-API. Napi::Error is caught first because
  // it is also a std::exception, and the general handler would reduce it to its message and lose
  // properties such as the error code. The null return goes with the pending JavaScript exception.
  try {
    Napi::CallbackInfo info(env, cbinfo);
    return F(info);
  } catch (const Napi::Error& e) {
    e.ThrowAsJavaScriptException();
  } catch (const std::exception& e) {
    Napi::Error::New(env, e.what()).ThrowAsJavaScriptException();
  }
  return nullptr;
}

napi_property_descriptor method(const char* name, napi_callback cb) {
  // napi_default_method makes the property writable and configurable but not enumerable, like a
  // method in a JavaScript class body.
  return {name, nullptr, cb, nullptr, nullptr, nullptr, napi_default_method, nullptr};
}

napi_property_descriptor getter(const char* name, napi_callback cb) {
  // With no setter given, the property is read-only to scripts.
  return {name, nullptr, nullptr, cb, nullptr, nullptr, napi_configurable, nullptr};
}

// Members go onto the prototype with plain property definitions rather than through the class
// definition: V8 would otherwise refuse a foreign `this` itself, with its own untagged error, before
// our instance check could give the binding layer's.
Napi::Function define_class(Napi::Env env, const char* name,
                            std::initializer_list<napi_property_descriptor> props) {
  napi_value cls;
  napi_value proto;
  // The class is defined with zero properties, and the members are then added to its prototype.
  // The chain stops at the first failing step, and each failure gives the same registration error.
  if (napi_define_class(env, name, NAPI_AUTO_LENGTH, entry<construct>, nullptr, 0, nullptr, &cls) != napi_ok ||
      napi_get_named_property(env, cls, "prototype", &proto) != napi_ok ||
      napi_define_properties(env, proto, props.size(), props.begin()) != napi_ok) {
    throw binding_error(env, "GenericFailure", std::string("Failed to register class `") + name + "`");
  }
  return Napi::Function(env, cls);
}

void export_function(Napi::Env env, Napi::Object exports, const char* name, napi_callback cb) {
  napi_value fn;
  if (napi_create_function(env, name, NAPI_AUTO_LENGTH, cb, nullptr, &fn) != napi_ok ||
      napi_set_named_property(env, exports, name, fn) != napi_ok) {
    throw binding_error(env, "GenericFailure", std::string("Failed to register function `") + name + "`");
  }
}

Napi::Object init(Napi::Env env, Napi::Object exports) {
  // Has to come first: addon_env is read on the next line and by the exported functions.
  init_addon_env(env);
  AddonEnv& ae = addon_env(env);

  export_function(env, exports, "connect", entry<connect>);
  export_function(env, exports, "version", entry<version>);
  export_function(env, exports, "panicForTest", entry<panic_for_test_js>);

  Napi::Function session = define_class(env, "SmbSession",
                                        {
                                            method("close", entry<session_close>),
                                            method("listDirectory", entry<session_list_directory>),
                                            method("listShares", entry<session_list_shares>),
                                            method("openReader", entry<session_open_reader>),
                                            method("stat", entry<session_stat>),
                                        });
  Napi::Function reader = define_class(env, "SmbReader",
                                       {
                                           method("close", entry<reader_close>),
                                           method("readAt", entry<reader_read_at>),
                                           getter("size", entry<reader_size>),
                                           getter("modifiedMs", entry<reader_modified_ms>),
                                       });
  // Persistent references keep the constructors alive and let instantiate reach them even if a
  // script replaces the exported properties.
  ae.session_class = Napi::Persistent(session);
  ae.reader_class = Napi::Persistent(reader);
  exports.Set("SmbSession", session);
  exports.Set("SmbReader", reader);
  return exports;
}

}  // namespace
}  // namespace vantrel::smb_addon

static Napi::Object RegisterVantrelSmb(Napi::Env env, Napi::Object exports) {
  return vantrel::smb_addon::init(env, exports);
}

NODE_API_MODULE(vantrel_smb, RegisterVantrelSmb)

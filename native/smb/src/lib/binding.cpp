#include "binding.hpp"

#include <string>

#include "errors.hpp"
#include "vantrel/smb/client.hpp"

namespace vantrel::smb_addon {
namespace {

constexpr std::string_view panic_text = "Panic in async function";

void unref_if_idle(napi_env env, AddonEnv& ae) {
  if (--ae.in_flight == 0) napi_unref_threadsafe_function(env, ae.tsfn);
}

// Runs on the host thread for each finished call; env is null while the function is torn down,
// and then the call is only freed.
void call_js(napi_env env, napi_value /*js_cb*/, void* context, void* data) {
  std::unique_ptr<PendingCall> call(static_cast<PendingCall*>(data));
  if (env == nullptr) return;
  auto* ae = static_cast<AddonEnv*>(context);
  unref_if_idle(env, *ae);
  call->settle(Napi::Env(env));
}

// Stops the workers before Node tears the thread-safe function down, so no worker can post into
// a function that is gone. Registered after the function is created: hooks run in reverse order.
// Then ends the connections and lets what waited on them (read-ahead still on the wire, calls of
// an environment torn down with them in flight) unwind here: destroyed with the io_context
// instead, they would signal waiters that its shut-down services have already dropped.
void stop_runtime(void* arg) {
  Runtime& runtime = *static_cast<AddonEnv*>(arg)->runtime;
  runtime.stop();
  smb::end_connections(runtime.context());
  runtime.run_ready();
}

}  // namespace

AddonEnv& addon_env(Napi::Env env) { return *env.GetInstanceData<AddonEnv>(); }

Napi::Error binding_error(Napi::Env env, std::string_view code, const std::string& message) {
  Napi::Error err = Napi::Error::New(env, message);
  err.Set("code", Napi::String::New(env, code.data(), code.size()));
  return err;
}

Napi::Value rejection_value(Napi::Env env, const std::exception_ptr& error) {
  try {
    std::rethrow_exception(error);
  } catch (const SmbError& e) {
    return binding_error(env, generic_failure_code, e.message()).Value();
  } catch (const std::exception& e) {
    // A fault of the body itself, outside any client task.
    return binding_error(env, generic_failure_code, e.what()).Value();
  } catch (...) {
    return binding_error(env, generic_failure_code, std::string(panic_text)).Value();
  }
}

void PendingCall::settle(Napi::Env env) {
  Napi::HandleScope scope(env);
  try {
    if (error_) {
      deferred_.Reject(rejection_value(env, error_));
    } else {
      deferred_.Resolve(resolved_value(env));
    }
  } catch (const Napi::Error& e) {
    // Node-API refused to build the result: the promise rejects with that error instead.
    deferred_.Reject(e.Value());
  } catch (const std::exception& e) {
    deferred_.Reject(binding_error(env, generic_failure_code, e.what()).Value());
  }
}

void post_to_host(napi_threadsafe_function tsfn, std::unique_ptr<PendingCall> call) {
  // Unbounded queue: a non-blocking call only fails when the environment is going away.
  if (napi_call_threadsafe_function(tsfn, call.get(), napi_tsfn_nonblocking) == napi_ok) {
    call.release();
  }
}

void begin_call(Napi::Env env, AddonEnv& ae) {
  if (ae.in_flight++ == 0) napi_ref_threadsafe_function(env, ae.tsfn);
}

void init_addon_env(Napi::Env env) {
  auto* ae = new AddonEnv();
  env.SetInstanceData<AddonEnv>(ae);  // deleted with the environment
  ae->runtime = std::make_shared<Runtime>(Runtime::default_threads());

  napi_value name;
  NAPI_THROW_IF_FAILED_VOID(env, napi_create_string_utf8(env, "vantrel_smb", NAPI_AUTO_LENGTH, &name));
  NAPI_THROW_IF_FAILED_VOID(env, napi_create_threadsafe_function(env, nullptr, nullptr, name, 0, 1,
                                                                 nullptr, nullptr, ae, call_js,
                                                                 &ae->tsfn));
  NAPI_THROW_IF_FAILED_VOID(env, napi_unref_threadsafe_function(env, ae->tsfn));
  NAPI_THROW_IF_FAILED_VOID(env, napi_add_env_cleanup_hook(env, stop_runtime, ae));
}

}  // namespace vantrel::smb_addon

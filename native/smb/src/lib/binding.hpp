// The addon's binding frame: per-environment data, the promise-based call that runs its body on
// the async runtime and settles on the host thread, and the errors the host sees.
#pragma once

#include <cstddef>
#include <exception>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include <napi.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>

#include "read_buffers.hpp"
#include "runtime.hpp"

namespace vantrel::smb_addon {

// Everything one host environment needs; lives as the environment's instance data.
struct AddonEnv {
  std::shared_ptr<Runtime> runtime;
  std::shared_ptr<ReadBufferPool> read_buffers = std::make_shared<ReadBufferPool>();
  // Carries finished calls back to the host thread. Referenced only while calls are in flight,
  // so an idle addon never keeps the event loop alive.
  napi_threadsafe_function tsfn = nullptr;
  std::size_t in_flight = 0;
  Napi::FunctionReference session_class;
  Napi::FunctionReference reader_class;
  // Set while the addon itself instantiates a class; `new` from the host is refused.
  bool constructing = false;
};

AddonEnv& addon_env(Napi::Env env);

// A binding-layer error thrown synchronously: `code` is the Node-API status name.
Napi::Error binding_error(Napi::Env env, std::string_view code, const std::string& message);

// The host's Error for a failure that ended a call's body.
Napi::Value rejection_value(Napi::Env env, const std::exception_ptr& error);

// One call in flight. Created on the host thread, finished on a worker, settled on the host thread.
class PendingCall {
 public:
  explicit PendingCall(Napi::Env env) : deferred_(Napi::Promise::Deferred::New(env)) {}
  virtual ~PendingCall() = default;
  Napi::Promise promise() const { return deferred_.Promise(); }
  // Host thread: converts the outcome and settles the promise.
  void settle(Napi::Env env);

 protected:
  virtual Napi::Value resolved_value(Napi::Env env) = 0;
  std::exception_ptr error_;

 private:
  Napi::Promise::Deferred deferred_;
};

template <class T, class Convert>
class TypedCall final : public PendingCall {
 public:
  TypedCall(Napi::Env env, Convert convert) : PendingCall(env), convert_(std::move(convert)) {}
  void set_value(T v) { value_.emplace(std::move(v)); }
  void set_error(std::exception_ptr e) { error_ = std::move(e); }

 protected:
  Napi::Value resolved_value(Napi::Env env) override { return convert_(env, std::move(*value_)); }

 private:
  Convert convert_;
  std::optional<T> value_;
};

template <class Convert>
class TypedCall<void, Convert> final : public PendingCall {
 public:
  TypedCall(Napi::Env env, Convert convert) : PendingCall(env), convert_(std::move(convert)) {}
  void set_error(std::exception_ptr e) { error_ = std::move(e); }

 protected:
  Napi::Value resolved_value(Napi::Env env) override { return convert_(env); }

 private:
  Convert convert_;
};

// Worker thread: hands a finished call to the host thread.
void post_to_host(napi_threadsafe_function tsfn, std::unique_ptr<PendingCall> call);
// Host thread: a call starts (keeps the event loop alive while any is in flight).
void begin_call(Napi::Env env, AddonEnv& ae);

// Starts `body` on `ex` (the runtime, or a session's or reader's strand) and returns its promise. `convert` turns the body's value into a
// host value on the host thread (for void bodies it takes only the env).
template <class T, class Convert>
Napi::Value start_call(Napi::Env env, asio::any_io_executor ex, asio::awaitable<T> body,
                       Convert convert) {
  AddonEnv& ae = addon_env(env);
  auto call = std::make_unique<TypedCall<T, Convert>>(env, std::move(convert));
  Napi::Promise promise = call->promise();
  begin_call(env, ae);
  napi_threadsafe_function tsfn = ae.tsfn;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ex, std::move(body),
                   [call = std::move(call), tsfn](std::exception_ptr e) mutable {
                     call->set_error(std::move(e));
                     post_to_host(tsfn, std::move(call));
                   });
  } else {
    asio::co_spawn(ex, std::move(body),
                   [call = std::move(call), tsfn](std::exception_ptr e, T v) mutable {
                     if (e) {
                       call->set_error(std::move(e));
                     } else {
                       call->set_value(std::move(v));
                     }
                     post_to_host(tsfn, std::move(call));
                   });
  }
  return promise;
}

// Creates the addon environment: runtime, thread-safe function and clean-up.
void init_addon_env(Napi::Env env);

}  // namespace vantrel::smb_addon

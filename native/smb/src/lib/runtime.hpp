// The async runtime every call of the addon runs on: one io_context served by a few worker
// threads. Created when the module registers; clients made on it must not outlive it, so the
// objects that hold clients also hold a reference to the runtime.
#pragma once

#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

namespace vantrel::smb_addon {

class Runtime {
 public:
  explicit Runtime(unsigned threads);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::any_io_executor executor() { return ctx_.get_executor(); }
  asio::io_context& context() { return ctx_; }

  // Stops the workers and waits for them. Work still queued is dropped when the runtime is
  // destroyed. Idempotent.
  void stop();
  // Once stopped: runs on the calling thread whatever is ready to run, until nothing is. An owner
  // that has just ended what the handlers wait on lets them unwind here, while the context is
  // whole, and not as its services are shut down one by one in its destruction.
  void run_ready();

  static unsigned default_threads();

 private:
  asio::io_context ctx_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace vantrel::smb_addon

// Every connection made on one execution context, so that the context's owner can end them all
// before it destroys the context (end_connections in client.hpp).
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/execution_context.hpp>

namespace vantrel::smb {

class Connection;

class ConnectionSet : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ConnectionSet(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  static ConnectionSet& of(const asio::any_io_executor& ex);

  // False once the set has ended: the connection must not go on.
  bool add(const std::shared_ptr<Connection>& conn);
  // Fails every connection still alive, and every one added later.
  void end_all();
  bool ended() const;

 private:
  void shutdown() override {}

  mutable std::mutex m_;
  bool ended_ = false;
  std::vector<std::weak_ptr<Connection>> conns_;
};

}  // namespace vantrel::smb

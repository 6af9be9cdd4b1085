// A lying server on loopback: the fuzz input is everything it sends back, whatever the client
// asks. The client negotiates, signs in, connects a share, lists a folder and reads a file; every
// outcome must be a result or an Error, never a crash or a hang (the server hangs up at the end).
// Standard headers first: Asio picks its frame allocator by what the standard library has
// declared, and every translation unit must pick the same one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include "client_impl.hpp"

using namespace vantrel::smb;

namespace {

asio::awaitable<void> drain(std::shared_ptr<asio::ip::tcp::socket> s) {
  std::vector<uint8_t> buf(65536);
  try {
    for (;;) co_await s->async_read_some(asio::buffer(buf), asio::use_awaitable);
  } catch (...) {
  }
}

asio::awaitable<void> serve(asio::ip::tcp::acceptor& acceptor, std::span<const uint8_t> reply) {
  auto s = std::make_shared<asio::ip::tcp::socket>(co_await acceptor.async_accept(asio::use_awaitable));
  asio::co_spawn(acceptor.get_executor(), drain(s), asio::detached);
  try {
    co_await asio::async_write(*s, asio::buffer(reply.data(), reply.size()), asio::use_awaitable);
  } catch (...) {
  }
  asio::error_code ignored;
  s->shutdown(asio::ip::tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> use_client(asio::any_io_executor ex, uint16_t port) {
  try {
    ClientConfig c;
    c.address = "127.0.0.1:" + std::to_string(port);
    c.username = "user";
    c.password = "pass";
    c.timeout = std::chrono::milliseconds(2000);
    auto client = co_await connect_with(ex, c, ClientOptions{});
    auto tree = co_await client->connect_tree("share");
    auto entries = co_await tree->list("dir");
    auto file = co_await tree->open_read("file");
    std::vector<std::byte> buf(3 * 65536 + 17);
    co_await file->read(5, buf);
    co_await client->close();
  } catch (const Error&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
  uint16_t port = acceptor.local_endpoint().port();
  asio::co_spawn(io, serve(acceptor, {data, size}), asio::detached);
  asio::co_spawn(io, use_client(io.get_executor(), port), [&](std::exception_ptr e) {
    acceptor.close();
    if (e) std::rethrow_exception(e);  // anything but an Error is a fault
  });
  io.run();
  return 0;
}

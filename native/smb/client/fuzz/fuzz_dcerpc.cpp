// Feeds arbitrary bytes to the RPC PDU decoders and to the whole share enumeration, as a lying
// server on the pipe would: every outcome must be a result or an Error, never a crash.
// Standard headers first: Asio picks its frame allocator by what the standard library has
// declared, and every translation unit must pick the same one.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include "rpc.hpp"
#include "wire/dcerpc.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uint32_t call_id = data[0] % 4;
  const std::span<const uint8_t> bytes(data + 1, size - 1);
  try {
    (void)wire::dcerpc::decode_bind_reply(bytes, call_id);
  } catch (const Error&) {
  }
  try {
    (void)wire::dcerpc::decode_response(bytes, call_id);
  } catch (const Error&) {
  }

  // The whole call: the input is split into the replies the pipe hands back, each prefixed by a
  // 16-bit length.
  std::vector<std::vector<uint8_t>> replies;
  for (std::size_t at = 1; at + 2 <= size;) {
    const std::size_t n = std::min<std::size_t>(data[at] | data[at + 1] << 8, size - at - 2);
    replies.emplace_back(data + at + 2, data + at + 2 + n);
    at += 2 + n;
  }
  std::size_t next = 0;
  PipeTransceive pipe = [&](std::vector<uint8_t>) -> asio::awaitable<std::vector<uint8_t>> {
    if (next >= replies.size()) throw Error(ErrorClass::Disconnected, "Disconnected from server");
    co_return replies[next++];
  };
  asio::io_context io;
  asio::co_spawn(io, net_share_enum_all(pipe, "srv"), [](std::exception_ptr e, std::vector<ShareInfo>) {
    if (!e) return;
    try {
      std::rethrow_exception(e);
    } catch (const Error&) {
    }
  });
  io.run();
  return 0;
}

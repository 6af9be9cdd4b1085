// TREE_CONNECT and TREE_DISCONNECT response decoding: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/tree_connect.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    (void)wire::decode_tree_connect_response(msg);
    wire::decode_tree_disconnect_response(msg);
  } catch (const Error&) {
  }
  return 0;
}

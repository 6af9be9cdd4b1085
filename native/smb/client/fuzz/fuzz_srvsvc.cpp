// Feeds arbitrary bytes to the srvsvc share list decoder: malformed or lying data must give an
// Error, never a crash or a huge allocation.
#include <cstddef>
#include <cstdint>
#include <span>

#include "wire/srvsvc.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    const auto reply = wire::srvsvc::decode_net_share_enum_all(std::span<const uint8_t>(data, size));
    for (const auto& s : reply.shares) {
      // Decoded names must be valid UTF-8 that converts back without loss.
      if (wire::srvsvc::utf16_to_utf8(wire::srvsvc::utf8_to_utf16(s.name)) != s.name) __builtin_trap();
    }
  } catch (const Error&) {
  }
  return 0;
}

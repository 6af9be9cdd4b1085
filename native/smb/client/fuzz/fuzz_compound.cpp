// Splitting a compound answer: whatever a server sends, the parts are either refused with
// InvalidData or lie end to end inside the message, each at least a header long, each but the last
// a multiple of 8 bytes, no more of them than the client accepts.
#include <cstddef>
#include <cstdint>
#include <span>

#include "vantrel/smb/errors.hpp"
#include "wire/compound.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    auto parts = wire::split_compound(msg);
    if (parts.empty() || parts.size() > wire::kMaxCompoundParts) __builtin_trap();
    const uint8_t* at = data;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      if (parts[i].data() != at || parts[i].size() < wire::kHeaderSize) __builtin_trap();
      if (i + 1 < parts.size() && parts[i].size() % 8) __builtin_trap();
      at += parts[i].size();
    }
    if (at != data + size) __builtin_trap();
  } catch (const Error& e) {
    if (e.error_class() != ErrorClass::InvalidData) __builtin_trap();
  }
  return 0;
}

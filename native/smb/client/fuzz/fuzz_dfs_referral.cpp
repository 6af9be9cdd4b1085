// DFS referral decoding (every entry version, name lists, strings found by offset) and target
// parsing: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>

#include "dfs.hpp"
#include "vantrel/smb/errors.hpp"
#include "wire/dfs_referral.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  try {
    auto r = wire::decode_dfs_referral_response(std::span<const uint8_t>(data, size));
    for (const auto& e : r.entries) {
      (void)parse_dfs_target(e.target);
      (void)parse_dfs_target(e.dfs_path);
    }
  } catch (const Error&) {
  }
  return 0;
}

// QUERY_DIRECTORY response decoding and its directory entries: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/query_directory.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    std::vector<DirEntry> entries;
    wire::decode_query_directory_response(msg, entries);
    entries.clear();
    wire::decode_directory_information(msg, entries);
  } catch (const Error&) {
  }
  return 0;
}

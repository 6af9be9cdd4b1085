// READ response decoding, whole and as placed into a caller's buffer: whatever a lying server sends, the decoder returns a value or throws Error.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "vantrel/smb/errors.hpp"
#include "wire/read.hpp"

using namespace vantrel::smb;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> msg(data, size);
  try {
    if (size < 4) return 0;
    // the first bytes pick how much the caller asked for, as a READ of that length would
    std::size_t asked = (std::size_t(data[0]) << 8 | data[1]) * 16;
    auto body = msg.subspan(2);
    auto whole = wire::decode_read_response(body);
    (void)whole.size();
    if (body.size() >= wire::kReadResponseFixed) {
      auto l = wire::decode_read_response_head(body.first(wire::kReadResponseFixed), body.size(), asked);
      // what the connection relies on: the payload lies inside the message and fits the buffer
      if (l.data_length && (l.data_offset + uint64_t(l.data_length) > body.size() || l.data_length > asked))
        __builtin_trap();
    }
  } catch (const Error&) {
  }
  return 0;
}

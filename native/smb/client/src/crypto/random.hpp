// Random bytes from the operating system, for challenges and session keys.
#pragma once

#include <cstdint>
#include <span>

namespace vantrel::smb::crypto {

// Fills `out` from getrandom(2); throws Error (Io) if the system cannot supply them.
void random_bytes(std::span<uint8_t> out);

}  // namespace vantrel::smb::crypto

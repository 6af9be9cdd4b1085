// srvsvc NetrShareEnum (opnum 15, called NetShareEnumAll by most tools) at information level 1:
// request encoding and response decoding in NDR 2.0 (MS-SRVS 3.1.4.8, 2.2.4.38, 2.2.4.23).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vantrel/smb/client.hpp"
#include "wire/dcerpc.hpp"

namespace vantrel::smb::wire::srvsvc {

// The server service interface 4b324fc8-1670-01d3-1278-5a47bf6ee188 v3.0 (MS-SRVS 1.9).
const dcerpc::SyntaxId& interface_id();

inline constexpr uint16_t kOpNetShareEnumAll = 15;
// NET_API_STATUS of a partial answer that a resume handle continues (MS-SRVS 3.1.4.8).
inline constexpr uint32_t kErrorMoreData = 234;

// The request stub for level 1. `server_name` is sent as given (e.g. "\\server"); an empty name
// is sent as a null pointer, which means the server itself. MAX_PREFERRED_LENGTH asks for every
// entry in one answer.
std::vector<uint8_t> encode_net_share_enum_all(std::string_view server_name, uint32_t resume_handle);

struct ShareEnumReply {
  std::vector<ShareInfo> shares;  // in the server's order
  uint32_t total_entries = 0;
  std::optional<uint32_t> resume_handle;  // absent when the server returned a null pointer
  uint32_t status = 0;                    // NET_API_STATUS (a Win32 error code)
};

// Decodes the response stub. Malformed or lying data throws InvalidData.
ShareEnumReply decode_net_share_enum_all(std::span<const uint8_t> stub);

// UTF-8 <-> UTF-16LE code units; ill-formed sequences become U+FFFD rather than failing, since
// names are shown to people and one odd name must not hide the rest.
std::u16string utf8_to_utf16(std::string_view s);
std::string utf16_to_utf8(std::u16string_view s);

}  // namespace vantrel::smb::wire::srvsvc

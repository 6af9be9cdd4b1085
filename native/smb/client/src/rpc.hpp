// Share enumeration over the srvsvc named pipe: DCE/RPC bind, then NetShareEnumAll at level 1.
// The pipe itself (open on IPC$, transceive, close) belongs to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include <asio/awaitable.hpp>

#include "vantrel/smb/client.hpp"

namespace vantrel::smb {

// Writes one request PDU to the pipe and returns the bytes of the reply, all fragments joined as
// received.
using PipeTransceive = std::function<asio::awaitable<std::vector<uint8_t>>(std::vector<uint8_t> request_pdu)>;

// A bound srvsvc association on one pipe: what the bind agreed, and the last call id used.
struct SrvsvcBinding {
  uint16_t max_recv_frag = 0;
  uint32_t call_id = 1;
};

// The bind PDU (call id 1), and the check of its reply: a refused bind or fault throws Protocol
// ("Protocol error: {name} during RPC Bind"), a malformed reply InvalidData.
std::vector<uint8_t> srvsvc_bind_request();
SrvsvcBinding srvsvc_bound(std::span<const uint8_t> bind_reply);

// NetShareEnumAll at level 1 on a bound pipe, as many calls as the server's resume handle needs;
// the call ids go on from `binding`'s. Failures as net_share_enum_all's.
asio::awaitable<std::vector<ShareInfo>> share_enum(PipeTransceive transceive, std::string server_name,
                                                   SrvsvcBinding& binding);

// Binds to srvsvc v3.0 with NDR 2.0 and lists every share, in the server's order. `server_name`
// goes into the call as "\\" + name (a name that already starts with "\\" goes unchanged; an
// empty one is sent as none). Malformed replies throw InvalidData; a refused bind, an RPC fault
// or an error status from the server throws Protocol ("Protocol error: {name} during {step}").
asio::awaitable<std::vector<ShareInfo>> net_share_enum_all(PipeTransceive transceive, std::string server_name);

}  // namespace vantrel::smb

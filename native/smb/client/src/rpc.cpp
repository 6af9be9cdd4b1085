#include "rpc.hpp"

#include <utility>

#include "error_texts.hpp"
#include "wire/dcerpc.hpp"
#include "wire/srvsvc.hpp"

namespace vantrel::smb {

namespace {

namespace dcerpc = wire::dcerpc;
namespace srvsvc = wire::srvsvc;

constexpr std::string_view kBindStep = "RPC Bind";
constexpr std::string_view kEnumStep = "NetShareEnumAll";
constexpr uint16_t kContextId = 0;
// A server that keeps answering "more data" is followed for this many calls at most, so a
// lying one cannot keep the client looping.
constexpr int kMaxCalls = 64;
constexpr uint32_t kErrorAccessDenied = 5;
constexpr uint32_t kStatusAccessDenied = 0xC0000022;

// RPC-level failures use the protocol failure's wording with the RPC's own status name. Access
// denied, as a fault (MS-RPCE 3.2.3.5.1) or as the call's status, carries the NT status of the
// same meaning so that callers sort it like the SMB answer STATUS_ACCESS_DENIED.
Error rpc_failure(std::string_view name, std::string_view step, uint32_t code) {
  std::string text = "Protocol error: ";
  text += name;
  text += " during ";
  text += step;
  std::optional<uint32_t> status;
  if (code == kErrorAccessDenied || code == kStatusAccessDenied) status = kStatusAccessDenied;
  else if ((code & 0xC0000000u) == 0xC0000000u) status = code;
  return Error(ErrorClass::Protocol, std::move(text), status);
}

}  // namespace

std::vector<uint8_t> srvsvc_bind_request() {
  return dcerpc::encode_bind(1, srvsvc::interface_id(), dcerpc::ndr20_syntax());
}

SrvsvcBinding srvsvc_bound(std::span<const uint8_t> reply) {
  const auto bind_reply = dcerpc::decode_bind_reply(reply, 1);
  if (bind_reply.fault_status) {
    throw rpc_failure(dcerpc::fault_status_name(*bind_reply.fault_status), kBindStep, *bind_reply.fault_status);
  }
  if (!bind_reply.accepted) {
    throw rpc_failure(dcerpc::bind_reject_reason_name(bind_reply.rejected_reason.value_or(0), bind_reply.nak),
                      kBindStep, 0);
  }
  SrvsvcBinding b;
  b.max_recv_frag = bind_reply.max_recv_frag;
  return b;
}

asio::awaitable<std::vector<ShareInfo>> share_enum(PipeTransceive transceive, std::string server_name,
                                                   SrvsvcBinding& binding) {
  if (!server_name.empty() && !server_name.starts_with("\\\\")) server_name = "\\\\" + server_name;
  std::vector<ShareInfo> shares;
  uint32_t resume = 0;
  for (int calls = 1;; ++calls) {
    const uint32_t call_id = ++binding.call_id;
    auto pdu = dcerpc::encode_request(call_id, kContextId, srvsvc::kOpNetShareEnumAll,
                                      srvsvc::encode_net_share_enum_all(server_name, resume));
    // The request goes as one fragment; the server named the largest it takes.
    if (pdu.size() > binding.max_recv_frag) {
      throw errors::invalid_data("the server takes RPC fragments of at most " +
                                 std::to_string(binding.max_recv_frag) + " bytes, too few for the " +
                                 std::to_string(pdu.size()) + "-byte share list request");
    }
    const auto reply = dcerpc::decode_response(co_await transceive(std::move(pdu)), call_id);
    if (reply.fault_status) {
      throw rpc_failure(dcerpc::fault_status_name(*reply.fault_status), kEnumStep, *reply.fault_status);
    }
    auto answer = srvsvc::decode_net_share_enum_all(reply.stub);
    if (answer.status != 0 && answer.status != srvsvc::kErrorMoreData) {
      throw rpc_failure(dcerpc::win32_error_name(answer.status), kEnumStep, answer.status);
    }
    for (auto& s : answer.shares) shares.push_back(std::move(s));
    if (answer.status == 0) break;
    // ERROR_MORE_DATA: continue from the resume handle (MS-SRVS 3.1.4.8), which must move on.
    if (!answer.resume_handle || answer.shares.empty()) {
      throw errors::invalid_data("the srvsvc share list reports more shares but gives no way to fetch them");
    }
    if (calls >= kMaxCalls) {
      throw errors::invalid_data("the srvsvc share list still reports more shares after " +
                                 std::to_string(kMaxCalls) + " calls");
    }
    resume = *answer.resume_handle;
  }
  co_return shares;
}

asio::awaitable<std::vector<ShareInfo>> net_share_enum_all(PipeTransceive transceive, std::string server_name) {
  auto binding = srvsvc_bound(co_await transceive(srvsvc_bind_request()));
  co_return co_await share_enum(std::move(transceive), std::move(server_name), binding);
}

}  // namespace vantrel::smb

// IOCTL (MS-SMB2 2.2.31, 2.2.32) with the two controls the client uses: validate-negotiate
// (MS-SMB2 2.2.31.4, 2.2.32.6) and named-pipe transceive (MS-FSCC 2.3.51).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "wire/header.hpp"

namespace vantrel::smb::wire {

inline constexpr uint32_t kFsctlValidateNegotiateInfo = 0x00140204;
inline constexpr uint32_t kFsctlPipeTransceive = 0x0011C017;
inline constexpr uint32_t kIoctlIsFsctl = 0x00000001;
inline constexpr FileId kNoFileId = [] {
  FileId id{};
  id.fill(0xFF);
  return id;
}();

struct IoctlRequest {
  uint32_t ctl_code = 0;
  FileId file_id = kNoFileId;
  std::span<const uint8_t> input;
  uint32_t max_output = 0;
};

struct IoctlResponse {
  uint32_t ctl_code = 0;
  std::span<const uint8_t> output;  // points into the message
};

void encode_ioctl_request(const IoctlRequest& req, std::vector<uint8_t>& out);
IoctlResponse decode_ioctl_response(std::span<const uint8_t> msg);

struct ValidateNegotiateInfo {
  uint32_t capabilities = 0;
  std::array<uint8_t, 16> guid{};
  uint16_t security_mode = 0;
  std::vector<uint16_t> dialects;  // request: every dialect offered; response: the one chosen
};

std::vector<uint8_t> encode_validate_negotiate_input(const ValidateNegotiateInfo& info);
ValidateNegotiateInfo decode_validate_negotiate_output(std::span<const uint8_t> output);

void encode_echo_request(std::vector<uint8_t>& out);
void decode_echo_response(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

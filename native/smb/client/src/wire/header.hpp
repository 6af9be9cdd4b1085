// The SMB2 packet header (MS-SMB2 2.2.1) and the protocol constants shared by the codecs.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vantrel::smb::wire {

inline constexpr std::size_t kHeaderSize = 64;
inline constexpr std::size_t kSignatureOffset = 48;

// Dialect revisions (MS-SMB2 2.2.3).
namespace dialect {
inline constexpr uint16_t Smb202 = 0x0202;
inline constexpr uint16_t Smb210 = 0x0210;
inline constexpr uint16_t Smb300 = 0x0300;
inline constexpr uint16_t Smb302 = 0x0302;
inline constexpr uint16_t Smb311 = 0x0311;
inline constexpr uint16_t Wildcard = 0x02FF;
}  // namespace dialect

// Header flags (MS-SMB2 2.2.1.2).
namespace flags {
inline constexpr uint32_t ServerToRedir = 0x00000001;
inline constexpr uint32_t AsyncCommand = 0x00000002;
inline constexpr uint32_t RelatedOperations = 0x00000004;
inline constexpr uint32_t Signed = 0x00000008;
inline constexpr uint32_t DfsOperations = 0x10000000;
}  // namespace flags

// NT statuses the client acts on (MS-ERREF 2.3.1).
namespace status {
inline constexpr uint32_t Success = 0x00000000;
inline constexpr uint32_t Pending = 0x00000103;
inline constexpr uint32_t BufferOverflow = 0x80000005;
inline constexpr uint32_t NoMoreFiles = 0x80000006;
inline constexpr uint32_t EndOfFile = 0xC0000011;
inline constexpr uint32_t MoreProcessingRequired = 0xC0000016;
inline constexpr uint32_t NotSupported = 0xC00000BB;
inline constexpr uint32_t NetworkSessionExpired = 0xC000035C;
inline constexpr uint32_t BadNetworkName = 0xC00000CC;
inline constexpr uint32_t PathNotCovered = 0xC0000257;
inline constexpr uint32_t InvalidHandle = 0xC0000008;
inline constexpr uint32_t InvalidParameter = 0xC000000D;
inline constexpr uint32_t InvalidDeviceRequest = 0xC0000010;
inline constexpr uint32_t FileClosed = 0xC0000128;
// An error, not a warning or success: severity bits 11 (MS-ERREF 2.3).
inline constexpr bool is_error(uint32_t s) { return (s >> 30) == 3; }
}  // namespace status

// Global capabilities (MS-SMB2 2.2.3).
namespace caps {
inline constexpr uint32_t Dfs = 0x01;
inline constexpr uint32_t Leasing = 0x02;
inline constexpr uint32_t LargeMtu = 0x04;
inline constexpr uint32_t MultiChannel = 0x08;
inline constexpr uint32_t PersistentHandles = 0x10;
inline constexpr uint32_t DirectoryLeasing = 0x20;
inline constexpr uint32_t Encryption = 0x40;
}  // namespace caps

// Security mode bits (MS-SMB2 2.2.3, 2.2.4).
inline constexpr uint16_t kSigningEnabled = 0x0001;
inline constexpr uint16_t kSigningRequired = 0x0002;

using FileId = std::array<uint8_t, 16>;  // persistent + volatile parts, opaque to the client

struct Header {
  uint16_t credit_charge = 0;
  uint32_t status = 0;  // ChannelSequence/Reserved in requests
  uint16_t command = 0;
  uint16_t credits = 0;  // CreditRequest or CreditResponse
  uint32_t flags = 0;
  uint32_t next_command = 0;
  uint64_t message_id = 0;
  uint64_t async_id = 0;  // async responses only
  uint32_t tree_id = 0;   // sync messages only
  uint64_t session_id = 0;
  std::array<uint8_t, 16> signature{};

  bool is_async() const { return flags & flags::AsyncCommand; }
  bool is_signed() const { return flags & flags::Signed; }
  bool is_response() const { return flags & flags::ServerToRedir; }
};

// Appends the 64-byte header.
void encode_header(const Header& h, std::vector<uint8_t>& out);
// Decodes the header at the start of `msg`; InvalidData when it is short or not SMB2.
Header decode_header(std::span<const uint8_t> msg);

// First bytes of an SMB2 message and of an encrypted (transform) message (MS-SMB2 2.2.41).
inline constexpr std::array<uint8_t, 4> kProtocolId{0xFE, 'S', 'M', 'B'};
inline constexpr std::array<uint8_t, 4> kTransformId{0xFD, 'S', 'M', 'B'};

// The error response body (MS-SMB2 2.2.2) carries nothing the client uses; servers send it with any
// failure status, so a body is only checked for its fixed part.
void check_error_body(std::span<const uint8_t> msg);

}  // namespace vantrel::smb::wire

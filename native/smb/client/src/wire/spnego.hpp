// SPNEGO tokens (MS-SPNG, RFC 4178) carrying NTLMSSP: the client's NegTokenInit inside the
// GSS-API framing (RFC 2743 3.1), and NegTokenResp both ways. DER only, bounds-checked;
// decoders throw Error (InvalidData) on anything malformed.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace vantrel::smb::wire::spnego {

// negState (RFC 4178 4.2.2)
enum class NegState : uint8_t { AcceptCompleted = 0, AcceptIncomplete = 1, Reject = 2, RequestMic = 3 };

// DER content octets of the NTLMSSP mechanism OID 1.3.6.1.4.1.311.2.2.10.
std::span<const uint8_t> ntlmssp_oid();

// The DER MechTypeList the client offers (NTLMSSP only): what the mechListMIC covers.
std::vector<uint8_t> mech_type_list();

// GSS-API InitialContextToken with the SPNEGO OID and a NegTokenInit offering NTLMSSP with
// `mech_token` as its first token.
std::vector<uint8_t> encode_init(std::span<const uint8_t> mech_token);

struct NegTokenInit {
  std::vector<std::vector<uint8_t>> mech_types;  // OID content octets
  std::vector<uint8_t> mech_token;
  std::optional<std::vector<uint8_t>> mech_list_mic;
};
// Accepts the framed form (as servers send in the NEGOTIATE response) and a bare [0] token.
NegTokenInit decode_init(std::span<const uint8_t> token);

struct NegTokenResp {
  std::optional<NegState> neg_state;
  std::optional<std::vector<uint8_t>> supported_mech;  // OID content octets
  std::vector<uint8_t> response_token;
  std::optional<std::vector<uint8_t>> mech_list_mic;
};
NegTokenResp decode_resp(std::span<const uint8_t> token);
// NegTokenResp from the client: the response token and, when not empty, the mechListMIC.
std::vector<uint8_t> encode_resp(std::span<const uint8_t> response_token,
                                 std::span<const uint8_t> mech_list_mic);
// Full encoder, for tests and the fuzz corpus.
std::vector<uint8_t> encode_resp(const NegTokenResp& resp);

}  // namespace vantrel::smb::wire::spnego

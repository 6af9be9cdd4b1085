// NTLMv2 sign-in tokens: the published MS-NLMP NTLMv2 example, the messages a server would check,
// and malformed server tokens.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hash.hpp"
#include "crypto/ntlm.hpp"
#include "vantrel/smb/errors.hpp"
#include "wire/ntlmssp.hpp"
#include "wire/spnego.hpp"
#include "hex.hpp"

namespace vantrel::smb::crypto {
namespace {

using vantrel::smb::test::hex;
using vantrel::smb::test::unhex;

namespace ns = wire::ntlmssp;
namespace sp = wire::spnego;

// The CHALLENGE_MESSAGE of the published NTLMv2 example: server "Server", domain "Domain",
// server challenge 0123456789abcdef, no timestamp.
const char* kExampleChallenge =
    "4e544c4d53535000020000000c000c003800000033828ae20123456789abcdef"
    "00000000000000002400240044000000060070170000000f5300650072007600"
    "6500720002000c0044006f006d00610069006e0001000c005300650072007600"
    "6500720000000000";

// The same eight bytes that kExampleChallenge carries, so responses computed directly and
// responses made by NtlmAuth can be held against the same published values.
constexpr std::array<uint8_t, 8> kServerChallenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
constexpr std::array<uint8_t, 8> kClientChallenge = {0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa, 0xaa};

// Wraps a raw NTLM challenge in the SPNEGO answer a server sends in the middle of a sign-in, which
// is the form respond() takes. The challenge isn't checked here, so broken ones can be passed
// through to the client.
std::vector<uint8_t> server_token(const std::vector<uint8_t>& challenge) {
  sp::NegTokenResp resp;
  resp.neg_state = sp::NegState::AcceptIncomplete;
  // begin() and end() come from two separate calls, so ntlmssp_oid() has to hand out the same
  // storage each time.
  resp.supported_mech = std::vector<uint8_t>(sp::ntlmssp_oid().begin(), sp::ntlmssp_oid().end());
  resp.response_token = challenge;
  return sp::encode_resp(resp);
}

// Replaces what would differ between sign-ins, namely the client challenge, the exported session
// key and the time, with the example's values. Without this the output couldn't be compared with
// fixed bytes.
NtlmAuth::FixedInputs example_inputs() {
  NtlmAuth::FixedInputs fixed;
  fixed.client_challenge = kClientChallenge;
  fixed.exported_session_key.fill(0x55);
  fixed.time = 0;
  return fixed;
}

// Checks the bare functions step by step, from the password key to the responses and the base key.
// If this passes and the next test fails, the fault lies in how NtlmAuth puts the message
// together, not in the arithmetic.
TEST(NtlmKnownAnswers, PublishedNtlmV2Example) {
  const auto key = ntlm::ntowf_v2("User", "Password", "Domain");
  EXPECT_EQ(hex(key), "0c868a403bfd7a93a3001ef22ef02e3f");
  // The result is 24 bytes: a 16-byte HMAC followed by the client challenge in the clear, hence
  // the run of aa at the end.
  EXPECT_EQ(hex(ntlm::lmv2_response(key, kServerChallenge, kClientChallenge)),
            "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  const auto challenge = ns::decode_challenge(unhex(kExampleChallenge));
  // The target info goes in exactly as the server sent it. It is part of the hashed data, so
  // reordering or re-encoding the pairs would change the proof.
  const auto v2 = ntlm::ntlmv2_response(key, kServerChallenge, kClientChallenge, 0, challenge.target_info);
  // Only the first 16 bytes are the proof. The rest is the data it was computed over, which the
  // next test checks byte by byte.
  EXPECT_EQ(hex(std::span(v2.nt_response).first(16)), "68cd0ab851e51c96aabc927bebef6a1c");
  EXPECT_EQ(hex(v2.session_base_key), "8de40ccadbc14a82f15cb0ad0de95ca3");
}

// The same example run through the whole exchange: first token, challenge, answer. The fixed
// inputs must be set before respond(), because that is where the responses and the encrypted key
// are made from them.
TEST(NtlmKnownAnswers, AuthenticateMessageOfPublishedExample) {
  NtlmAuth auth("User", "Password", "Domain", "COMPUTER");
  auth.fix_inputs_for_test(example_inputs());
  auth.initial_token();
  const auto out = sp::decode_resp(auth.respond(server_token(unhex(kExampleChallenge))));
  const auto msg = ns::decode_authenticate(out.response_token);
  EXPECT_EQ(hex(msg.lm_response), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(hex(std::span(msg.nt_response).first(16)), "68cd0ab851e51c96aabc927bebef6a1c");
  // temp: versions, Z(6), time 0, client challenge, Z(4), the server's AV pairs, Z(4)
  EXPECT_EQ(hex(std::span(msg.nt_response).subspan(16)),
            "0101000000000000" "0000000000000000" "aaaaaaaaaaaaaaaa" "00000000"
            "02000c0044006f006d00610069006e0001000c00530065007200760065007200" "00000000" "00000000");
  // The fixed key of 0x55 bytes, encrypted with RC4 under the session base key. The server reaches
  // the same base key from the password and decrypts this field to learn the key.
  EXPECT_EQ(hex(msg.encrypted_session_key), "c5dad2544fc9799094ce1ce90bc9d03e");
  // The names are sent as UTF-16LE without a terminator, so "Domain" takes 12 bytes, in the case
  // the caller gave.
  EXPECT_EQ(hex(msg.domain), "44006f006d00610069006e00");
  EXPECT_EQ(hex(msg.user), "5500730065007200");
  EXPECT_EQ(hex(msg.workstation), "43004f004d0050005500540045005200");
  // The client must keep the key exchange, since it sends an encrypted key, and settle on one
  // character set. The names above are Unicode, so the OEM flag has to be off.
  EXPECT_TRUE(msg.flags & ns::kNegotiateKeyExchange);
  EXPECT_TRUE(msg.flags & ns::kNegotiateUnicode);
  EXPECT_FALSE(msg.flags & ns::kNegotiateOem);
  // No timestamp from the server: no MIC, and so no mechListMIC.
  EXPECT_FALSE(out.mech_list_mic);
  // Callers get the exported key, not the base key it was encrypted with.
  EXPECT_EQ(auth.session_key(), (std::array<uint8_t, 16>{0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55,
                                                         0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55}));
}

TEST(NtlmKnownAnswers, PublishedSealAndSignature) {
  // GSS_WrapEx of "Plaintext" with the example's flags and session key (MS-NLMP 4.2.4.4).
  std::array<uint8_t, 16> exported;
  exported.fill(0x55);
  const uint32_t flags = 0xe28a8233;
  // The last argument chooses the direction: true signs as the client and false as the server.
  // Each direction has keys of its own, so a signer made for the wrong side gives signatures the
  // peer refuses.
  ntlm::MessageSigner signer(exported, flags, true);
  const auto plain = ntlm::utf16le("Plaintext", "text");
  // seal() encrypts in place, so it works on a copy. The signature is computed over the plain
  // text, which is still needed afterwards.
  auto sealed = plain;
  signer.seal(sealed);
  EXPECT_EQ(hex(sealed), "54e50165bf1936dc996020c1811b0f06fb5f");
  // The order matters: with key exchange negotiated, the checksum is encrypted with the RC4 stream
  // that seal() has already advanced, so signing first would change both results. The 16 bytes are
  // the version 1, the 8-byte checksum and the sequence number, which is 0 for the first message.
  EXPECT_EQ(hex(signer.sign(plain)), "010000007fb38ec5c55d497600000000");
}

// A Windows sign-in from the published SMB 3.1.1 key walk-through (user "administrator", password
// "Password01!", domain SUT311): the SESSION_SETUP packets, from which the NTLM messages are
// taken, and the session key Windows exported. Every value the client computes must match.
const char* kWindowsNegotiateRequest =
    "FE534D4240000100000000000100800000000000000000000200000000000000FFFE000000000000"
    "00000000000000000000000000000000000000000000000019000001010000000000000058004A00"
    "0000000000000000604806062B0601050502A03E303CA00E300C060A2B06010401823702020AA22A"
    "04284E544C4D5353500001000000978208E200000000000000000000000000000000060380250000"
    "000F";
const char* kWindowsChallengeResponse =
    "FE534D4240000100160000C00100010001000000000000000200000000000000FFFE000000000000"
    "190000000010000000000000000000000000000000000000090000004800B300A181B03081ADA003"
    "0A0101A10C060A2B06010401823702020AA281970481944E544C4D53535000020000000C000C0038"
    "00000015828AE20D1D8BA31179D008000000000000000050005000440000000A0092270000000F53"
    "005500540033003100310002000C0053005500540033003100310001000C00530055005400330031"
    "00310004000C0053005500540033003100310003000C0053005500540033003100310007000800A1"
    "A1F5ADCBAED00100000000";
const char* kWindowsAuthenticateRequest =
    "FE534D4240000100000000000100800000000000000000000300000000000000FFFE000000000000"
    "1900000000100000000000000000000000000000000000001900000101000000000000005800CF01"
    "0000000000000000A18201CB308201C7A0030A0101A28201AA048201A64E544C4D53535000030000"
    "001800180090000000EE00EE00A80000000C000C00580000001A001A0064000000120012007E0000"
    "001000100096010000158288E2060380250000000FECAC77A5F385A8BF9C38C706EEEDDCD3530055"
    "005400330031003100610064006D0069006E006900730074007200610074006F0072004400520049"
    "0056004500520033003100310000000000000000000000000000000000000000000000000063078E"
    "B639FE03E20A231C3AE3BF23080101000000000000A1A1F5ADCBAED001BC4AD05F223CC90F000000"
    "0002000C0053005500540033003100310001000C0053005500540033003100310004000C00530055"
    "00540033003100310003000C0053005500540033003100310007000800A1A1F5ADCBAED001060004"
    "00020000000800300030000000000000000000000000300000B61FEFCAA857EA57BF1EDCEBF8974B"
    "8E0EBA5A6DFD9D07A31D11B548F8C9D0CC0A00100000000000000000000000000000000000090016"
    "0063006900660073002F005300550054003300310031000000000000000000000000003B9BDFF38F"
    "5EE8F9663F11A0F4C03A78A31204100100000063775A9A5FD97F0600000000";
const char* kWindowsFinalResponse =
    "FE534D4240000100000000000100800009000000000000000300000000000000FFFE000000000000"
    "1900000000100000EBE146DA120BA25FC3376A49DFE31BC10900000048001D00A11B3019A0030A01"
    "00A3120410010000003B453CDC3524164200000000";

// Reads a little-endian 64-bit number by starting at the highest byte and shifting it up: 01 00 00
// 00 00 00 00 00 gives 1. The span must hold at least eight bytes, as there is no length check.
uint64_t le64(std::span<const uint8_t> b) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | b[i];
  return v;
}

// The security buffer of a SESSION_SETUP request (offset at 64+12) or response (64+4).
std::vector<uint8_t> security_buffer(const std::vector<uint8_t>& packet, bool request) {
  // 64 is the size of the SMB2 header, and the added number is where the buffer's offset field
  // sits in the fixed part of each kind of message.
  const std::size_t at = 64 + (request ? 12 : 4);
  // The offset counts from the start of the SMB2 header, so it indexes the packet directly. In the
  // negotiate request it is 0x58 = 88 and the length is 0x4A = 74, which ends at 162, the size of
  // the packet. Neither value is checked against the packet, so use this only with the constants
  // above.
  const std::size_t offset = packet[at] | packet[at + 1] << 8;
  const std::size_t length = packet[at + 2] | packet[at + 3] << 8;
  return {packet.begin() + offset, packet.begin() + offset + length};
}

// Takes the inputs out of the recorded client answer, computes the sign-in again from the
// password, and expects the recorded bytes back. Each step feeds the next: key, proof, base key,
// exported key, MIC and signatures. The first failing line is therefore the one to look at.
TEST(NtlmKnownAnswers, PublishedWindowsSignIn) {
  // The client's first token is a NegTokenInit and needs its own decoder. The three that follow
  // are NegTokenResp, whichever side sent them.
  const auto negotiate = sp::decode_init(security_buffer(unhex(kWindowsNegotiateRequest), true)).mech_token;
  const auto challenge_msg = sp::decode_resp(security_buffer(unhex(kWindowsChallengeResponse), false)).response_token;
  const auto answer = sp::decode_resp(security_buffer(unhex(kWindowsAuthenticateRequest), true));
  const auto final_answer = sp::decode_resp(security_buffer(unhex(kWindowsFinalResponse), false));
  const auto challenge = ns::decode_challenge(challenge_msg);
  const auto auth = ns::decode_authenticate(answer.response_token);
  EXPECT_EQ(hex(challenge.server_challenge), "0d1d8ba31179d008");

  // The lower-case user name is folded to upper case for the key.
  const auto key = ntlm::ntowf_v2("administrator", "Password01!", "SUT311");
  EXPECT_EQ(hex(key), "aee3959b44a815f1eb28c9511b4f533b");
  const std::span<const uint8_t> nt(auth.nt_response);
  // Cuts the client's own inputs out of its recorded response. The first 16 bytes are the proof
  // and the hashed data follows, with the time at 16 + 8 = 24, the client challenge at 16 + 16 =
  // 32 and the AV pairs from 16 + 28 = 44. The last four bytes are zero padding that the function
  // adds itself, so they are left off.
  const auto v2 = ntlm::ntlmv2_response(key, challenge.server_challenge,
                                        std::span<const uint8_t, 8>(nt.data() + 32, 8), le64(nt.subspan(24, 8)),
                                        nt.subspan(44, nt.size() - 44 - 4));
  EXPECT_EQ(hex(std::span(v2.nt_response).first(16)), "63078eb639fe03e20a231c3ae3bf2308");
  // Comparing the whole response also proves that the data behind the proof was laid out again
  // byte for byte.
  EXPECT_EQ(v2.nt_response, auth.nt_response);
  EXPECT_EQ(hex(v2.session_base_key), "b4cf22566926b1c069acd80e4d73c814");

  auto exported = auth.encrypted_session_key;
  // RC4 is its own inverse, so applying it with the base key to the encrypted field recovers the
  // exported key. The copy is changed in place.
  Rc4(v2.session_base_key).apply(exported);
  EXPECT_EQ(hex(exported), "270e1ba896585eeb7af3472d3b4c75a7");

  // MIC over the three messages with its own field zero.
  auto zeroed = answer.response_token;
  // The client computed the MIC while this field was still zero and wrote it in afterwards, so the
  // 16 bytes must be cleared again before hashing.
  std::fill(zeroed.begin() + ns::kMicOffset, zeroed.begin() + ns::kMicOffset + 16, 0);
  // The three messages are hashed in the order they were sent, as raw NTLM messages without their
  // SPNEGO wrapping.
  EXPECT_EQ(hex(hmac_md5(exported, {negotiate, challenge_msg, zeroed})), "ecac77a5f385a8bf9c38c706eeeddcd3");

  // Both mechListMICs: the client's over the offered list, and the server's in its last answer.
  const std::span<const uint8_t, 16> session_key(exported.data(), 16);
  // Both signers start from the same key and flags and differ only in direction. Each signs once,
  // so both signatures carry sequence number 0.
  ntlm::MessageSigner client(session_key, auth.flags, true);
  ntlm::MessageSigner server(session_key, auth.flags, false);
  // ASSERT instead of EXPECT, because the lines below dereference both values.
  ASSERT_TRUE(answer.mech_list_mic && final_answer.mech_list_mic);
  EXPECT_EQ(hex(client.sign(sp::mech_type_list())), hex(*answer.mech_list_mic));
  EXPECT_EQ(hex(server.sign(sp::mech_type_list())), hex(*final_answer.mech_list_mic));
}

// A challenge as Samba sends it: with a timestamp, so the client must add the MIC.
std::vector<uint8_t> challenge_with_timestamp(uint32_t flags = 0xe28a8215) {
  std::vector<ns::AvPair> pairs = {
      {ns::AvId::NbDomainName, ntlm::utf16le("WORKGROUP", "")},
      {ns::AvId::NbComputerName, ntlm::utf16le("SERVER", "")},
      {ns::AvId::Timestamp, {0x00, 0x80, 0x3e, 0xd5, 0xde, 0xb1, 0x9d, 0x01}},
  };
  const auto info = ns::encode_av_pairs(pairs);
  // The signature, message type 2 and an empty target name whose offset is 0x38 = 56, the end of
  // the fixed part.
  std::vector<uint8_t> m = unhex("4e544c4d53535000020000000000000038000000");
  // The flags go out lowest byte first, so 0xe28a8215 becomes 15 82 8a e2.
  for (int i = 0; i < 4; ++i) m.push_back(uint8_t(flags >> (8 * i)));
  m.insert(m.end(), kServerChallenge.begin(), kServerChallenge.end());
  m.insert(m.end(), 8, 0);
  // The length and the maximum length are 16-bit fields, but only the low byte is filled in and
  // the high byte is zero. The pairs must therefore stay under 256 bytes in total. Here they take
  // 22 + 16 + 12 = 50 before any end marker.
  m.push_back(uint8_t(info.size()));
  m.push_back(0);
  m.push_back(uint8_t(info.size()));
  m.push_back(0);
  // The target info starts right after the version: 20 bytes of opening, 4 of flags, 8 of
  // challenge, 8 reserved, 8 for this length and offset, and 8 of version make 56. Adding a field
  // before it means changing this number and the 0x38 above.
  m.insert(m.end(), {56, 0, 0, 0});
  m.insert(m.end(), ns::kVersion.begin(), ns::kVersion.end());
  m.insert(m.end(), info.begin(), info.end());
  return m;
}

// Checks the AUTHENTICATE message as the server would: proof, key exchange, MIC, mechListMIC.
TEST(NtlmAuthTest, ServerCanVerifyEverythingTheClientSends) {
  // The password has a letter outside ASCII, so the UTF-8 to UTF-16LE conversion is part of what
  // has to match.
  NtlmAuth auth("alice", "s3cret pässword", "WORKGROUP");
  // The first token must be requested from the same object before respond(), since the MIC covers
  // that message as well.
  const auto init = sp::decode_init(auth.initial_token());
  ASSERT_EQ(init.mech_types.size(), 1u);
  EXPECT_TRUE(std::ranges::equal(init.mech_types[0], sp::ntlmssp_oid()));
  const auto negotiate = init.mech_token;
  const auto challenge_msg = challenge_with_timestamp();
  const auto out = sp::decode_resp(auth.respond(server_token(challenge_msg)));
  const auto msg = ns::decode_authenticate(out.response_token);

  EXPECT_EQ(msg.lm_response, std::vector<uint8_t>(24, 0));  // timestamp given: no LMv2
  const auto key = ntlm::ntowf_v2("alice", "s3cret pässword", "WORKGROUP");
  const std::span<const uint8_t> nt(msg.nt_response);
  // The server's check: HMAC-MD5 with the password key over its own challenge and everything after
  // the first 16 bytes must give those 16 bytes. The later checks build on this proof, so a
  // mismatch stops the test.
  const auto proof = hmac_md5(key, {kServerChallenge, nt.subspan(16)});
  ASSERT_TRUE(std::ranges::equal(proof, nt.first(16)));
  // The client answers with the server's time and announces the MIC in MsvAvFlags.
  EXPECT_EQ(hex(nt.subspan(16 + 8, 8)), "00803ed5deb19d01");
  // The pairs start 28 bytes into the hashed data. The range also includes the four zero bytes
  // that close the response, which lie behind the end-of-list pair.
  const auto echoed = ns::decode_av_pairs(nt.subspan(16 + 28));
  bool mic_flag = false;
  for (const auto& p : echoed)
    if (p.id == ns::AvId::Flags) mic_flag = p.value[0] & ns::kAvFlagMicPresent;
  EXPECT_TRUE(mic_flag);

  // The base key is an HMAC of the proof alone under the password key, so the server can derive it
  // without further data from the client.
  const auto base_key = hmac_md5(key, {proof});
  auto exported = msg.encrypted_session_key;
  // A field of another size would make the RC4 result meaningless as a key, so the test stops
  // here.
  ASSERT_EQ(exported.size(), 16u);
  Rc4(base_key).apply(exported);
  EXPECT_TRUE(std::ranges::equal(exported, auth.session_key()));

  auto zero_mic = out.response_token;
  std::fill(zero_mic.begin() + ns::kMicOffset, zero_mic.begin() + ns::kMicOffset + 16, 0);
  const auto mic = hmac_md5(exported, {negotiate, challenge_msg, zero_mic});
  // Compares with the untouched token, which still holds the MIC the client sent. zero_mic was a
  // copy.
  EXPECT_TRUE(std::equal(mic.begin(), mic.end(), out.response_token.begin() + ns::kMicOffset));

  ASSERT_TRUE(out.mech_list_mic);
  const auto session_key = auth.session_key();
  // Uses the flags from the AUTHENTICATE message, the final ones, since they decide how the signer
  // derives its keys.
  ntlm::MessageSigner client_side(session_key, msg.flags, true);
  EXPECT_EQ(hex(*out.mech_list_mic), hex(client_side.sign(sp::mech_type_list())));

  // The server's own mechListMIC in its last token verifies; a wrong one is refused.
  ntlm::MessageSigner server_side(session_key, msg.flags, false);
  sp::NegTokenResp done;
  done.neg_state = sp::NegState::AcceptCompleted;
  // The server signs the same mechanism list as the client, but with its own direction's keys, so
  // sending the client's value back wouldn't pass.
  const auto good = server_side.sign(sp::mech_type_list());
  done.mech_list_mic = std::vector<uint8_t>(good.begin(), good.end());
  EXPECT_NO_THROW(auth.finish(sp::encode_resp(done)));
  (*done.mech_list_mic)[5] ^= 1;
  // One flipped bit in byte 5, inside the checksum that fills bytes 4 to 11, is enough for
  // finish() to throw.
  EXPECT_THROW(auth.finish(sp::encode_resp(done)), Error);
  // An empty last token is also accepted, so the mechListMIC is checked when the server sends an
  // answer that carries one.
  EXPECT_NO_THROW(auth.finish({}));
}

// Both objects get the same credentials and the very same server token, so a difference can only
// come from the random client challenge and session key. The MIC isn't checked here, which is why
// initial_token() can be left out.
TEST(NtlmAuthTest, FreshChallengeAndKeyEachSignIn) {
  NtlmAuth a("alice", "pw", ""), b("alice", "pw", "");
  const auto token = server_token(challenge_with_timestamp());
  const auto ma = ns::decode_authenticate(sp::decode_resp(a.respond(token)).response_token);
  const auto mb = ns::decode_authenticate(sp::decode_resp(b.respond(token)).response_token);
  EXPECT_NE(ma.nt_response, mb.nt_response);
  EXPECT_NE(a.session_key(), b.session_key());
}

// An empty user name alone makes the sign-in anonymous, and the password given with it has no
// effect. The challenge has a timestamp, yet no mechListMIC may follow, because no key exchange
// takes place.
TEST(NtlmAuthTest, AnonymousSendsEmptyResponsesAndHasZeroKey) {
  NtlmAuth auth("", "ignored", "");
  EXPECT_TRUE(auth.anonymous());
  auth.initial_token();
  const auto out = sp::decode_resp(auth.respond(server_token(challenge_with_timestamp())));
  const auto msg = ns::decode_authenticate(out.response_token);
  EXPECT_TRUE(msg.nt_response.empty());
  // The LM response is a single zero byte here, unlike the 24 zero bytes a named user sends when
  // the server gave a timestamp.
  EXPECT_EQ(msg.lm_response, std::vector<uint8_t>{0});
  EXPECT_TRUE(msg.user.empty());
  EXPECT_TRUE(msg.encrypted_session_key.empty());
  EXPECT_TRUE(msg.flags & ns::kNegotiateAnonymous);
  EXPECT_FALSE(msg.flags & ns::kNegotiateKeyExchange);
  EXPECT_FALSE(out.mech_list_mic);
  EXPECT_EQ(auth.session_key(), (std::array<uint8_t, 16>{}));
}

TEST(NtlmAuthTest, UserNameIsFoldedToUpperCaseBeyondAscii) {
  // The folding must cover letters such as ü, not just a to z. Otherwise the key would differ from
  // the server's for such a user and a correct password would be refused.
  EXPECT_EQ(ntlm::ntowf_v2("jürgen", "pw", "Dom"), ntlm::ntowf_v2("JÜRGEN", "pw", "Dom"));
  // The domain keeps its case.
  EXPECT_NE(ntlm::ntowf_v2("u", "pw", "dom"), ntlm::ntowf_v2("u", "pw", "DOM"));
  // The character U+1F3B5 lies above the 16-bit range, so it becomes the two units D83C and DFB5,
  // each written low byte first: 3c d8 b5 df.
  EXPECT_EQ(hex(ntlm::utf16le("a\xF0\x9F\x8E\xB5", "")), "61003cd8b5df");  // surrogate pair
}

TEST(NtlmAuthTest, InvalidUtf8CredentialsFailAsAuthentication) {
  // One sample for each way to be invalid: a byte that never occurs in UTF-8, an overlong two-byte
  // form, an encoded surrogate (U+D800), a sequence cut off before its last byte, and a value
  // above U+10FFFF, here U+110000.
  for (std::string bad : {"\xff", "\xc0\xaf", "\xed\xa0\x80", "abc\xe2\x82", "\xf4\x90\x80\x80"}) {
    // Constructed outside the try block, so the constructor has to accept the bad password and the
    // failure must come from respond().
    NtlmAuth auth("user", bad, "");
    try {
      auth.respond(server_token(challenge_with_timestamp()));
      ADD_FAILURE() << "accepted " << hex(bad);
    } catch (const Error& e) {
      EXPECT_EQ(e.error_class(), ErrorClass::Auth);
      // The text says which credential is at fault and never repeats its bytes, so a password
      // can't reach a log this way.
      EXPECT_EQ(std::string(e.what()), "Authentication failed: the password is not valid UTF-8");
    }
  }
}

// Returns a copy of m with the bytes at position at overwritten. The size stays the same, so at
// plus the number of new bytes must not go past the end of m.
std::vector<uint8_t> with(std::vector<uint8_t> m, std::size_t at, std::vector<uint8_t> bytes) {
  std::copy(bytes.begin(), bytes.end(), m.begin() + at);
  return m;
}

// Each case breaks one thing in a token that otherwise works, so the expected class can be traced
// to that one change. Bytes that can't be parsed give InvalidData. A readable answer that the
// client can't sign in with, such as a refusal, another mechanism or no Unicode, gives Auth.
TEST(NtlmAuthTest, MalformedServerTokensAreRefused) {
  const auto good = unhex(kExampleChallenge);
  sp::NegTokenResp reject;
  reject.neg_state = sp::NegState::Reject;
  sp::NegTokenResp other_mech;
  other_mech.supported_mech = std::vector<uint8_t>{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x12, 0x01, 0x02, 0x02};
  // Carries a valid challenge, so the foreign mechanism is the only reason left to refuse the
  // token.
  other_mech.response_token = good;
  sp::NegTokenResp empty;
  empty.neg_state = sp::NegState::AcceptIncomplete;
  struct Case {
    const char* name;
    std::vector<uint8_t> token;
    ErrorClass cls;
  };
  // The positions are those of kExampleChallenge: signature at 0, type at 8, flags at 20, target
  // info length at 40 and offset at 44, first AV pair at 68. Raising the length from 36 to 0x40 =
  // 64 makes the target info end at 68 + 64 = 132 in a message of 104 bytes. Offset 0x7fffffff
  // tests the same bound with a very large number, and 0x32 clears the lowest flag bit, the one
  // for Unicode.
  const Case cases[] = {
      {"not DER", {0x01, 0x02, 0x03}, ErrorClass::InvalidData},
      {"empty", {}, ErrorClass::InvalidData},
      {"length past end", {0xa1, 0x05, 0x30, 0x03, 0xa0}, ErrorClass::InvalidData},
      {"indefinite length", {0xa1, 0x80, 0x30, 0x00, 0x00, 0x00}, ErrorClass::InvalidData},
      {"huge length", {0xa1, 0x85, 1, 0, 0, 0, 0}, ErrorClass::InvalidData},
      {"rejected", sp::encode_resp(reject), ErrorClass::Auth},
      {"other mechanism", sp::encode_resp(other_mech), ErrorClass::Auth},
      {"no challenge", sp::encode_resp(empty), ErrorClass::InvalidData},
      {"truncated challenge", server_token({good.begin(), good.begin() + 20}), ErrorClass::InvalidData},
      {"bad signature", server_token(with(good, 0, {'X'})), ErrorClass::InvalidData},
      {"wrong type", server_token(with(good, 8, {3})), ErrorClass::InvalidData},
      {"target info past end", server_token(with(good, 40, {0x40, 0x00})), ErrorClass::InvalidData},
      {"target info offset past end", server_token(with(good, 44, {0xff, 0xff, 0xff, 0x7f})),
       ErrorClass::InvalidData},
      {"AV pair past end", server_token(with(good, 68 + 2, {0xff, 0x00})), ErrorClass::InvalidData},
      {"no Unicode", server_token(with(good, 20, {0x32})), ErrorClass::Auth},
  };
  for (const auto& c : cases) {
    // A new object for each case, so nothing left over from a failed sign-in can affect the next
    // one.
    NtlmAuth auth("User", "Password", "Domain");
    try {
      auth.respond(c.token);
      // Reached only if respond() didn't throw. Without it an accepted token would pass unnoticed.
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.error_class(), c.cls) << c.name << ": " << e.what();
    }
  }
}

TEST(NtlmsspWire, ChallengeWithTimestampOfWrongSizeIsRefused) {
  // A timestamp pair (id 7) that claims 4 bytes where 8 are needed. The list is otherwise
  // complete, so the size alone must cause the refusal.
  std::vector<uint8_t> pairs = unhex("0700040001020304" "00000000");
  EXPECT_THROW(ns::decode_av_pairs(pairs), Error);
  // The end-of-list pair stops the decoder and isn't counted, so a list of one pair and its end
  // gives 1.
  EXPECT_EQ(ns::decode_av_pairs(unhex("01000200410000000000")).size(), 1u);
  EXPECT_EQ(ns::decode_av_pairs(unhex("0100010041")).size(), 1u);  // no EOL at the very end
  // Three bytes can't hold the four-byte id and length that open a pair. Running out inside a pair
  // is an error, while running out between two pairs, as in the line above, is not.
  EXPECT_THROW(ns::decode_av_pairs(unhex("010002")), Error);
}

}  // namespace
}  // namespace vantrel::smb::crypto

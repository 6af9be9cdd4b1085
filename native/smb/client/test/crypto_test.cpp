// Known-answer tests for the hashes, key derivation and message signatures, from the published
// examples (RFCs and the SMB 3.1.1 encryption walk-through).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nettle/gcm.h>

#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/signing.hpp"
#include "vantrel/smb/errors.hpp"

namespace vantrel::smb::crypto {
namespace {

std::vector<uint8_t> unhex(std::string_view text) {
  std::vector<uint8_t> out;
  int hi = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else continue;  // blanks and line breaks between groups
    if (hi < 0) hi = v;
    else { out.push_back(uint8_t(hi << 4 | v)); hi = -1; }
  }
  return out;
}

template <typename C>
std::string hex(const C& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t b : bytes) { s += digits[b >> 4]; s += digits[b & 15]; }
  return s;
}

std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CryptoHash, PublishedDigests) {
  // RFC 1320 appendix A.5
  EXPECT_EQ(hex(md4(ascii(""))), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(hex(md4(ascii("message digest"))), "d9130a8164549fe818874806e1c7014b");
  // FIPS 180-2 examples
  EXPECT_EQ(hex(sha256(ascii("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(hex(sha512({ascii("a"), ascii("bc")})),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex(md5({ascii("ab"), ascii("c")})), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptoHash, PublishedMacs) {
  // RFC 4231 test case 2 and RFC 2202 test case 2, the data split across parts.
  EXPECT_EQ(hex(hmac_sha256(ascii("Jefe"), {ascii("what do ya want "), ascii("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(hex(hmac_md5(ascii("Jefe"), {ascii("what do ya want for nothing?")})),
            "750c783e6ab0b503eaa86e310a5db738");
}

TEST(CryptoHash, Rc4MatchesPublishedStream) {
  // The classic "Key"/"Plaintext" example.
  auto data = ascii("Plaintext");
  Rc4 rc4(ascii("Key"));
  rc4.apply(data);
  EXPECT_EQ(hex(data), "bbf316e8d940af0ad3");
}

TEST(CryptoHash, PreauthHashStartsAtZeroAndChains) {
  Sha512Preauth h;
  EXPECT_EQ(h.value(), (std::array<uint8_t, 64>{}));
  // The last step of the published 3.1.1 sign-in: previous value, then the final request.
  const auto input = unhex(
      "9A095455244172898902B0FBDF5FEFAFD8435BB66A47EB55CB7542732A423F58B12B3ED698BEF387"
      "8D8A346FD9F5CC882DA37AAF2A939290E98B935FC72B3944FE534D42400001000000000001008000"
      "00000000000000000200000000000000FFFE00000000000025000000001000000000000000000000"
      "00000000000000001900000101000000000000005800CF010000000000000000A18201CB308201C7"
      "A0030A0101A28201AA048201A64E544C4D53535000030000001800180090000000EE00EE00A80000"
      "000C000C00580000001A001A0064000000120012007E0000001000100096010000158288E2060380"
      "250000000FA5E34268EF143BE5816251D02C564E9B530055005400330031003100610064006D0069"
      "006E006900730074007200610074006F007200440052004900560045005200330031003100000000"
      "0000000000000000000000000000000000000000002C263DA5C2D54785E8EDA0552472D3A3010100"
      "0000000000248D5C6CCDAED001BEA7A53E2DC098EB0000000002000C005300550054003300310031"
      "0001000C0053005500540033003100310004000C0053005500540033003100310003000C00530055"
      "00540033003100310007000800248D5C6CCDAED00106000400020000000800300030000000000000"
      "000000000000300000B61FEFCAA857EA57BF1EDCEBF8974B8E0EBA5A6DFD9D07A31D11B548F8C9D0"
      "CC0A001000000000000000000000000000000000000900160063006900660073002F005300550054"
      "00330031003100000000000000000000000000133FA6EA154880BB44576C6E2490BDE7A312041001"
      "00000067890BD408F5680D00000000");
  const std::span<const uint8_t> previous(input.data(), 64);
  const std::span<const uint8_t> request(input.data() + 64, input.size() - 64);
  EXPECT_EQ(hex(sha512({previous, request})),
            "b23f3cbfd69487d9832b79b1594a367cdd950909b774c3a4c412b4fcea9edddb"
            "a7db256ba2ea30e977f11f9b113247578e0e915c6d2a513b8f2fca5707dc8770");
  h.update(request);
  const auto after_one = h.value();
  EXPECT_EQ(after_one, sha512({std::array<uint8_t, 64>{}, request}));
  h.update(request);
  EXPECT_EQ(h.value(), sha512({after_one, request}));
}

const char* kPreauth311 =
    "B23F3CBFD69487D9832B79B1594A367CDD950909B774C3A4C412B4FCEA9EDDDB"
    "A7DB256BA2EA30E977F11F9B113247578E0E915C6D2A513B8F2FCA5707DC8770";

TEST(CryptoKdf, PublishedSmb311SessionKeys) {
  const auto session_key = unhex("419FDDF34C1E001909D362AE7FB6AF79");
  const auto preauth = unhex(kPreauth311);
  const auto keys = derive_session_keys(0x0311, std::span<const uint8_t, 16>(session_key.data(), 16),
                                        std::span<const uint8_t, 64>(preauth.data(), 64));
  EXPECT_EQ(hex(keys.signing), "8765949dfeaee105ce9118b45be988f0");
  EXPECT_EQ(hex(keys.encryption), "a2f5e80e5d59103034f32e52f698e5ec");
  EXPECT_EQ(hex(keys.decryption), "748c50868c90f302962a5c35f5f9a8bf");
  EXPECT_EQ(hex(keys.application), "099d610789fbe82055b313601c3e8cc4");
}

TEST(CryptoKdf, TextLabelsCarryTheirNul) {
  const auto key = unhex("00112233445566778899aabbccddeeff");
  const std::vector<uint8_t> label = {'S', 'M', 'B', '2', 'A', 'E', 'S', 'C', 'M', 'A', 'C', 0};
  const std::vector<uint8_t> context = {'S', 'm', 'b', 'S', 'i', 'g', 'n', 0};
  EXPECT_EQ(smb3_kdf(key, "SMB2AESCMAC", "SmbSign"), smb3_kdf(key, label, context));
}

TEST(CryptoKdf, DialectsPickTheirKeys) {
  std::array<uint8_t, 16> session_key;
  for (int i = 0; i < 16; ++i) session_key[i] = uint8_t(i * 17);
  std::array<uint8_t, 64> preauth{};
  const auto smb2 = derive_session_keys(0x0210, session_key, preauth);
  EXPECT_EQ(smb2.signing, session_key);
  const auto smb30 = derive_session_keys(0x0300, session_key, preauth);
  EXPECT_EQ(smb30.signing, smb3_kdf(session_key, "SMB2AESCMAC", "SmbSign"));
  EXPECT_EQ(smb30.encryption, smb3_kdf(session_key, "SMB2AESCCM", "ServerIn "));
  EXPECT_EQ(smb30.decryption, smb3_kdf(session_key, "SMB2AESCCM", "ServerOut"));
  EXPECT_EQ(smb30.application, smb3_kdf(session_key, "SMB2APP", "SmbRpc"));
  EXPECT_EQ(derive_session_keys(0x0302, session_key, preauth).signing, smb30.signing);
  // 3.1.1 binds the keys to the pre-authentication hash.
  auto other = preauth;
  other[63] = 1;
  EXPECT_NE(derive_session_keys(0x0311, session_key, preauth).signing,
            derive_session_keys(0x0311, session_key, other).signing);
}

// The final SESSION_SETUP response of the published 3.1.1 sign-in, signed with AES-CMAC.
const char* kSignedResponse =
    "FE534D4240000100000000000100800009000000000000000200000000000000FFFE000000000000"
    "25000000001000006B85A4519A0F3EEA35BA946DD3AFE6B80900000048001D00A11B3019A0030A01"
    "00A3120410010000003932A87523AB660100000000";

TEST(CryptoSigning, PublishedCmacSignature) {
  const auto msg = unhex(kSignedResponse);
  const auto key = unhex("8765949DFEAEE105CE9118B45BE988F0");
  const std::span<const uint8_t> whole[] = {msg};
  const auto sig = compute_signature(SigningAlgorithm::AesCmac, key, whole);
  EXPECT_EQ(hex(sig), "6b85a4519a0f3eea35ba946dd3afe6b8");
  EXPECT_TRUE(signature_matches(sig, msg));
  auto tampered = msg;
  tampered[100] ^= 1;
  const std::span<const uint8_t> t[] = {tampered};
  EXPECT_FALSE(signature_matches(compute_signature(SigningAlgorithm::AesCmac, key, t), tampered));
}

// Any split of a message into parts, including splits inside the header and the signature
// field, gives the signature of the whole.
TEST(CryptoSigning, ScatteredPartsSignLikeTheWhole) {
  std::vector<uint8_t> msg = unhex(kSignedResponse);
  for (int i = 0; i < 300; ++i) msg.push_back(uint8_t(i * 7));
  const auto key = unhex("8765949DFEAEE105CE9118B45BE988F0");
  for (auto alg : {SigningAlgorithm::HmacSha256, SigningAlgorithm::AesCmac, SigningAlgorithm::AesGmac}) {
    const std::span<const uint8_t> whole[] = {msg};
    const auto expected = compute_signature(alg, key, whole);
    for (std::size_t a : {1u, 13u, 48u, 50u, 63u, 64u, 65u, 80u}) {
      for (std::size_t b : {a, a + 1, a + 17, a + 100}) {
        const std::span<const uint8_t> all(msg);
        const std::span<const uint8_t> parts[] = {all.first(a), all.subspan(a, b - a), all.subspan(b)};
        EXPECT_EQ(compute_signature(alg, key, parts), expected) << int(alg) << " split " << a << "," << b;
      }
    }
  }
}

TEST(CryptoSigning, SignatureFieldIsIgnored) {
  auto msg = unhex(kSignedResponse);
  const auto key = unhex("8765949DFEAEE105CE9118B45BE988F0");
  for (auto alg : {SigningAlgorithm::HmacSha256, SigningAlgorithm::AesCmac, SigningAlgorithm::AesGmac}) {
    const std::span<const uint8_t> m[] = {msg};
    const auto before = compute_signature(alg, key, m);
    auto zeroed = msg;
    std::fill(zeroed.begin() + 48, zeroed.begin() + 64, 0);
    const std::span<const uint8_t> z[] = {zeroed};
    EXPECT_EQ(compute_signature(alg, key, z), before);
  }
}

TEST(CryptoSigning, HmacSha256IsTruncatedHmacOfZeroedMessage) {
  auto msg = unhex(kSignedResponse);
  std::fill(msg.begin() + 48, msg.begin() + 64, 0);
  const auto key = unhex("0102030405060708090a0b0c0d0e0f10");
  const std::span<const uint8_t> m[] = {msg};
  const auto full = hmac_sha256(key, {msg});
  const auto sig = compute_signature(SigningAlgorithm::HmacSha256, key, m);
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), full.begin()));
}

// GMAC is GCM over the message as associated data with the nonce MessageId || role/cancel
// word (MS-SMB2 3.1.4.1), written out here from that layout.
std::array<uint8_t, 16> reference_gmac(const std::vector<uint8_t>& key, std::vector<uint8_t> msg,
                                       uint8_t nonce_word) {
  std::fill(msg.begin() + 48, msg.begin() + 64, 0);
  uint8_t nonce[12] = {};
  std::copy(msg.begin() + 24, msg.begin() + 32, nonce);
  nonce[8] = nonce_word;
  gcm_aes128_ctx ctx;
  gcm_aes128_set_key(&ctx, key.data());
  gcm_aes128_set_iv(&ctx, sizeof nonce, nonce);
  gcm_aes128_update(&ctx, msg.size(), msg.data());
  std::array<uint8_t, 16> tag;
  gcm_aes128_digest(&ctx, tag.size(), tag.data());
  return tag;
}

TEST(CryptoSigning, GmacNonceFollowsHeader) {
  const auto key = unhex("8765949DFEAEE105CE9118B45BE988F0");
  auto sign = [&](const std::vector<uint8_t>& m) {
    const std::span<const uint8_t> p[] = {m};
    return compute_signature(SigningAlgorithm::AesGmac, key, p);
  };
  auto response = unhex(kSignedResponse);  // SMB2_FLAGS_SERVER_TO_REDIR set
  EXPECT_EQ(sign(response), reference_gmac(key, response, 0x1));
  auto request = response;
  request[16] &= ~1;
  EXPECT_EQ(sign(request), reference_gmac(key, request, 0x0));
  auto cancel = request;
  cancel[12] = 0x0C;
  EXPECT_EQ(sign(cancel), reference_gmac(key, cancel, 0x2));
}

TEST(CryptoSigning, RejectsShortMessagesAndBadKeys) {
  const std::vector<uint8_t> short_msg(63, 0);
  const std::span<const uint8_t> p[] = {short_msg};
  const std::vector<uint8_t> key(16, 1);
  EXPECT_THROW(compute_signature(SigningAlgorithm::AesCmac, key, p), Error);
  const std::vector<uint8_t> msg(64, 0);
  const std::span<const uint8_t> m[] = {msg};
  const std::vector<uint8_t> bad_key(15, 1);
  EXPECT_THROW(compute_signature(SigningAlgorithm::AesCmac, bad_key, m), Error);
  EXPECT_THROW(compute_signature(SigningAlgorithm::AesGmac, bad_key, m), Error);
  EXPECT_FALSE(signature_matches({}, short_msg));
}

}  // namespace
}  // namespace vantrel::smb::crypto

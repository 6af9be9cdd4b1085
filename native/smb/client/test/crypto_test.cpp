// Known-answer tests for the hashes, key derivation and message signatures, from the published
// examples (RFCs and the SMB 3.1.1 encryption walk-through).
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <nettle/cmac.h>
#include <nettle/gcm.h>

#include "crypto/cmac_x86.hpp"
#include "crypto/gcm_x86.hpp"
#include "crypto/hash.hpp"
#include "crypto/kdf.hpp"
#include "crypto/sealing.hpp"
#include "crypto/signing.hpp"
#include "vantrel/smb/errors.hpp"
#include "hex.hpp"

namespace vantrel::smb::crypto {
namespace {

using vantrel::smb::test::hex;
using vantrel::smb::test::unhex;

// The bytes come from the view's own range, so no terminating NUL is added and an empty string
// gives an empty vector. The key derivation test below spells out its labels byte by byte because
// there the NUL does count.
std::vector<uint8_t> ascii(std::string_view s) { return {s.begin(), s.end()}; }

TEST(CryptoHash, PublishedDigests) {
  // RFC 1320 appendix A.5
  EXPECT_EQ(hex(md4(ascii(""))), "31d6cfe0d16ae931b73c59d7e0c089c0");
  EXPECT_EQ(hex(md4(ascii("message digest"))), "d9130a8164549fe818874806e1c7014b");
  // FIPS 180-2 examples
  EXPECT_EQ(hex(sha256(ascii("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  // The message goes in as a list of parts that must hash as one stream: "a" then "bc" has to give
  // the published digest of "abc". A separator, a length or a restart between parts would change
  // the result.
  EXPECT_EQ(hex(sha512({ascii("a"), ascii("bc")})),
            "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a"
            "2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a9ac94fa54ca49f");
  EXPECT_EQ(hex(md5({ascii("ab"), ascii("c")})), "900150983cd24fb0d6963f7d28e17f72");
}

TEST(CryptoHash, PublishedMacs) {
  // RFC 4231 test case 2 and RFC 2202 test case 2, the data split across parts.
  EXPECT_EQ(hex(hmac_sha256(ascii("Jefe"), {ascii("what do ya want "), ascii("for nothing?")})),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // HMAC-MD5 gets the sentence in one piece, while HMAC-SHA256 above gets it in two, with the
  // space kept at the end of the first part so that the joined text is exact.
  EXPECT_EQ(hex(hmac_md5(ascii("Jefe"), {ascii("what do ya want for nothing?")})),
            "750c783e6ab0b503eaa86e310a5db738");
}

TEST(CryptoHash, Rc4MatchesPublishedStream) {
  // The classic "Key"/"Plaintext" example.
  auto data = ascii("Plaintext");
  // The object carries the cipher state set up from the key, and apply XORs the keystream over the
  // buffer in place. That is why the check reads data itself and not a return value.
  Rc4 rc4(ascii("Key"));
  rc4.apply(data);
  EXPECT_EQ(hex(data), "bbf316e8d940af0ad3");
}

TEST(CryptoHash, PreauthHashStartsAtZeroAndChains) {
  // The running hash follows one rule: new value = SHA-512(old value || message), starting from 64
  // zero bytes. The test checks the rule on the published bytes with plain sha512 first, then
  // checks that the class follows the same rule over two updates.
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
  // The first 64 bytes of the input are the hash value before this step, and all that follows is
  // the request message, so the two spans cut the buffer at byte 64.
  const std::span<const uint8_t> previous(input.data(), 64);
  const std::span<const uint8_t> request(input.data() + 64, input.size() - 64);
  // The expected digest is the same value as kPreauth311 below, so this step yields the hash from
  // which the first published session derives its keys.
  EXPECT_EQ(hex(sha512({previous, request})),
            "b23f3cbfd69487d9832b79b1594a367cdd950909b774c3a4c412b4fcea9edddb"
            "a7db256ba2ea30e977f11f9b113247578e0e915c6d2a513b8f2fca5707dc8770");
  // Feeding the request twice tells chaining apart from plain concatenation: the first update must
  // equal SHA-512(64 zeros || request), and the second must start from the 64-byte result of the
  // first, not from the raw bytes seen so far.
  h.update(request);
  const auto after_one = h.value();
  EXPECT_EQ(after_one, sha512({std::array<uint8_t, 64>{}, request}));
  h.update(request);
  EXPECT_EQ(h.value(), sha512({after_one, request}));
}

// Upper case is fine here because the text only passes through unhex. Strings compared directly
// with the output of hex must be lower case.
const char* kPreauth311 =
    "B23F3CBFD69487D9832B79B1594A367CDD950909B774C3A4C412B4FCEA9EDDDB"
    "A7DB256BA2EA30E977F11F9B113247578E0E915C6D2A513B8F2FCA5707DC8770";

// Published 3.1.1 sign-ins (the encryption walk-through's GCM and CCM sessions and the key
// walk-through's first channel): session key, pre-authentication hash, and the derived keys.
struct PublishedSession {
  // The session key and the hash below are inputs and are decoded before use. The four keys after
  // them are compared as text with hex output, so a new entry must give those in lower case.
  const char* session_key;
  const char* preauth;
  const char* signing;
  // Directions are the client's: this key seals requests and the next one opens responses. The
  // first two sessions' pairs appear again as the keys of kRequests and kResponses in the sealing
  // tests.
  const char* encryption;
  const char* decryption;
  const char* application;
  // Only the derive_cipher_keys call reads this, since derive_session_keys takes no cipher. Each
  // entry names a 128-bit cipher, so both derivations have to produce the same 16-byte keys.
  Cipher cipher;
};
const PublishedSession kPublishedSessions[] = {
    {"419FDDF34C1E001909D362AE7FB6AF79", kPreauth311, "8765949dfeaee105ce9118b45be988f0",
     "a2f5e80e5d59103034f32e52f698e5ec", "748c50868c90f302962a5c35f5f9a8bf", "099d610789fbe82055b313601c3e8cc4",
     Cipher::Aes128Gcm},
    {"07B7F69C1E2581662DF6987E88F9E891",
     "DECF98A420718718F22090D3580FCC5E484BD310FA1268210C6E86335A8891E7"
     "67F5BCD99FA5A7859D665AD07A73EA94E1BCDB7CFA69A6962A28A244138340B1",
     "3dcc82c5795ae27f383242761078c59b", "dfaaa31aae40a2485d47ac4df09fda1d", "95c544aef6072680da1ce49a68a97fa6",
     "7a2f0f73ec2d530879b2913bbfce242f", Cipher::Aes128Ccm},
    // the first channel of the published 3.1.1 multichannel example
    {"270E1BA896585EEB7AF3472D3B4C75A7",
     "0DD13628CC3ED218EF9DF9772D436D0887AB9814BFAE63A80AA845F36909DB79"
     "28622DDDAD522D9751640A459762C5A9D6BB084CBB3CE6BDADEF5D5BCE3C6C01",
     "73fe7a9a77bef0bde49c650d8ccb5f76", "629bcbc54422a0f572b97f45989b6073", "e2af0dcefac68da71a0dfbd0d1350d74",
     "6d7ad7954e9ec61e907b4d473dc178ff", Cipher::Aes128Gcm},
};

TEST(CryptoKdf, PublishedSmb311SessionKeys) {
  for (const auto& p : kPublishedSessions) {
    const auto session_key = unhex(p.session_key);
    const auto preauth = unhex(p.preauth);
    // The fixed-extent spans require exactly 16 and 64 bytes, and building one from a shorter
    // vector is undefined behaviour. An entry added to the table must therefore keep those
    // lengths.
    const auto keys = derive_session_keys(0x0311, std::span<const uint8_t, 16>(session_key.data(), 16),
                                          std::span<const uint8_t, 64>(preauth.data(), 64));
    EXPECT_EQ(hex(keys.signing), p.signing);
    EXPECT_EQ(hex(keys.encryption), p.encryption);
    EXPECT_EQ(hex(keys.decryption), p.decryption);
    EXPECT_EQ(hex(keys.application), p.application);
    // The cipher keys come out the same through the cipher-aware derivation.
    const auto cipher_keys =
        derive_cipher_keys(0x0311, p.cipher, session_key, std::span<const uint8_t, 64>(preauth.data(), 64));
    EXPECT_EQ(hex(cipher_keys.encryption), p.encryption);
    EXPECT_EQ(hex(cipher_keys.decryption), p.decryption);
  }
}

// The text form of smb3_kdf must include the NUL that ends each literal. "SMB2AESCMAC" has 11
// characters but enters the derivation as 12 bytes, and "SmbSign" has 7 but enters as 8. Without
// the zero byte the keys would not match those of a server.
TEST(CryptoKdf, TextLabelsCarryTheirNul) {
  const auto key = unhex("00112233445566778899aabbccddeeff");
  const std::vector<uint8_t> label = {'S', 'M', 'B', '2', 'A', 'E', 'S', 'C', 'M', 'A', 'C', 0};
  const std::vector<uint8_t> context = {'S', 'm', 'b', 'S', 'i', 'g', 'n', 0};
  EXPECT_EQ(smb3_kdf(key, "SMB2AESCMAC", "SmbSign"), smb3_kdf(key, label, context));
}

// The published SMB 3.0 multichannel example: keys of the first channel, and the signing key
// of the second, which binds with a session key of its own.
TEST(CryptoKdf, PublishedSmb30SessionKeys) {
  // The 3.0 dialects derive from constant labels and contexts, so the hash argument has no
  // influence on the expected keys. Zeros merely fill the parameter.
  const std::array<uint8_t, 64> unused{};
  auto keys_of = [&](const char* session_key) {
    const auto k = unhex(session_key);
    return derive_session_keys(0x0300, std::span<const uint8_t, 16>(k.data(), 16), unused);
  };
  const auto first = keys_of("7CD451825D0450D235424E44BA6E78CC");
  EXPECT_EQ(hex(first.signing), "0b7e9c5cac36c0f6ea9ab275298cedce");
  EXPECT_EQ(hex(first.encryption), "fad27796665b313ebb578f388632b4f7");
  EXPECT_EQ(hex(first.decryption), "b0f0427f7ceb416d1d9dcc0cd4f99447");
  EXPECT_EQ(hex(first.application), "bb23a4575aa26c721af525af15a87b4f");
  EXPECT_EQ(hex(keys_of("4E01A2B313BCF660CC250BEF021AEDE6").signing), "ba1a17dbbfec349bca105563d598952f");
  // 3.0.2 derives the same way; the cipher-aware derivation agrees.
  const auto k = unhex("7CD451825D0450D235424E44BA6E78CC");
  EXPECT_EQ(hex(derive_session_keys(0x0302, std::span<const uint8_t, 16>(k.data(), 16), unused).signing),
            "0b7e9c5cac36c0f6ea9ab275298cedce");
  // The expected text equals first.decryption above, so the two derivation functions are tied
  // together for the 3.0 dialect as well as for 3.1.1.
  EXPECT_EQ(hex(derive_cipher_keys(0x0300, Cipher::Aes128Ccm, k, unused).decryption),
            "b0f0427f7ceb416d1d9dcc0cd4f99447");
}

TEST(CryptoKdf, DialectsPickTheirKeys) {
  std::array<uint8_t, 16> session_key;
  // This gives the bytes 00, 11, 22 up to ff (15 * 17 = 255). They are all different, so a key
  // with bytes swapped or cut off could not pass the equality checks for the 2.x dialects.
  for (int i = 0; i < 16; ++i) session_key[i] = uint8_t(i * 17);
  std::array<uint8_t, 64> preauth{};
  // 2.x signs with the session key itself.
  EXPECT_EQ(derive_session_keys(0x0202, session_key, preauth).signing, session_key);
  EXPECT_EQ(derive_session_keys(0x0210, session_key, preauth).signing, session_key);
  // 3.1.1 binds the keys to the pre-authentication hash.
  auto other = preauth;
  // Only the last of the 64 bytes differs. A derivation that took in just a prefix of the hash
  // would give equal keys and fail the check below.
  other[63] = 1;
  EXPECT_NE(derive_session_keys(0x0311, session_key, preauth).signing,
            derive_session_keys(0x0311, session_key, other).signing);
}

// The final SESSION_SETUP responses of the published 3.1.1 sign-ins, signed with AES-CMAC.
const char* kSignedResponse =
    "FE534D4240000100000000000100800009000000000000000200000000000000FFFE000000000000"
    "25000000001000006B85A4519A0F3EEA35BA946DD3AFE6B80900000048001D00A11B3019A0030A01"
    "00A3120410010000003932A87523AB660100000000";

// Each message is passed in with its signature still in place at bytes 48 to 63. The computed
// value can only come out right if that field counts as zeros during the calculation.
TEST(CryptoSigning, PublishedCmacSignatures) {
  struct Case {
    const char* message;
    const char* key;
    const char* signature;
  };
  const Case cases[] = {
      {kSignedResponse, "8765949DFEAEE105CE9118B45BE988F0", "6b85a4519a0f3eea35ba946dd3afe6b8"},
      {"FE534D4240000100000000000100800009000000000000000200000000000000FFFE000000000000"
       "21000000001000003676196AEE8CA17E5D50A53642EF2BE40900000048001D00A11B3019A0030A01"
       "00A3120410010000000F57444342A2717E00000000",
       "3DCC82C5795AE27F383242761078C59B", "3676196aee8ca17e5d50a53642ef2be4"},
  };
  for (const auto& c : cases) {
    const auto msg = unhex(c.message);
    const auto key = unhex(c.key);
    const std::span<const uint8_t> whole[] = {msg};
    const auto sig = compute_signature(SigningAlgorithm::AesCmac, key, whole);
    EXPECT_EQ(hex(sig), c.signature);
    // signature_matches compares the computed value with the field inside the message and computes
    // nothing itself. A caller therefore has to run compute_signature over the same message first.
    EXPECT_TRUE(signature_matches(sig, msg));
    auto tampered = msg;
    // The messages are 101 bytes long, so index 100 is their last byte, well outside the signature
    // field. The new signature changes while the field still holds the old one, and the two must
    // no longer match.
    tampered[100] ^= 1;
    const std::span<const uint8_t> t[] = {tampered};
    EXPECT_FALSE(signature_matches(compute_signature(SigningAlgorithm::AesCmac, key, t), tampered));
  }
}

// Any split of a message into parts, including splits inside the header and the signature
// field, gives the signature of the whole.
TEST(CryptoSigning, ScatteredPartsSignLikeTheWhole) {
  std::vector<uint8_t> msg = unhex(kSignedResponse);
  // The filler takes the message from 101 to 401 bytes. The largest split point used below is 80 +
  // 100 = 180, so the third part is never empty and runs over many cipher blocks.
  for (int i = 0; i < 300; ++i) msg.push_back(uint8_t(i * 7));
  const auto key = unhex("8765949DFEAEE105CE9118B45BE988F0");
  for (auto alg : {SigningAlgorithm::HmacSha256, SigningAlgorithm::AesCmac, SigningAlgorithm::AesGmac}) {
    const std::span<const uint8_t> whole[] = {msg};
    const auto expected = compute_signature(alg, key, whole);
    // The first cuts fall inside the header (1, 13), at the start of the signature field (48),
    // within it (50, 63), at the end of the header (64) and beyond it (65, 80). The zeroing must
    // therefore go by offset in the whole message, not in the part.
    for (std::size_t a : {1u, 13u, 48u, 50u, 63u, 64u, 65u, 80u}) {
      // With b equal to a the middle part is empty, which must not disturb the result. With a = 50
      // and b = 51 the signature field is spread over all three parts, and with a = 13 and b = 113
      // it lies wholly in the middle one.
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
    // Bytes 48 to 63 are the Signature field of the 64-byte SMB2 header. Equal results before and
    // after clearing it show that a sender may sign with anything in the field, and a receiver may
    // check without clearing it first.
    std::fill(zeroed.begin() + 48, zeroed.begin() + 64, 0);
    const std::span<const uint8_t> z[] = {zeroed};
    EXPECT_EQ(compute_signature(alg, key, z), before);
  }
}

TEST(CryptoSigning, HmacSha256IsTruncatedHmacOfZeroedMessage) {
  auto msg = unhex(kSignedResponse);
  // hmac_sha256 is a plain MAC that knows nothing of the header, so the field has to be cleared by
  // hand to make its input equal to what compute_signature hashes.
  std::fill(msg.begin() + 48, msg.begin() + 64, 0);
  const auto key = unhex("0102030405060708090a0b0c0d0e0f10");
  const std::span<const uint8_t> m[] = {msg};
  const auto full = hmac_sha256(key, {msg});
  const auto sig = compute_signature(SigningAlgorithm::HmacSha256, key, m);
  // HMAC-SHA256 yields 32 bytes and the signature field holds 16. The range is that of sig, so the
  // comparison covers only the first half of the full MAC.
  EXPECT_TRUE(std::equal(sig.begin(), sig.end(), full.begin()));
}

// GMAC is GCM over the message as associated data with the nonce MessageId || role/cancel
// word (MS-SMB2 3.1.4.1), written out here from that layout.
std::array<uint8_t, 16> reference_gmac(const std::vector<uint8_t>& key, std::vector<uint8_t> msg,
                                       uint8_t nonce_word) {
  // The message is taken by value, so clearing the field here leaves the caller's copy as it was.
  std::fill(msg.begin() + 48, msg.begin() + 64, 0);
  uint8_t nonce[12] = {};
  // The MessageId at header offset 24 is copied in its wire order, filling nonce bytes 0 to 7.
  // Byte 8 takes the role/cancel word and bytes 9 to 11 stay zero.
  std::copy(msg.begin() + 24, msg.begin() + 32, nonce);
  nonce[8] = nonce_word;
  gcm_aes128_ctx ctx;
  gcm_aes128_set_key(&ctx, key.data());
  gcm_aes128_set_iv(&ctx, sizeof nonce, nonce);
  // In nettle, gcm update takes associated data and must come after the nonce is set. Nothing is
  // encrypted, so the digest authenticates the message alone, and that is GMAC.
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
  // Clearing the lowest flag bit turns the response into a request (0x09 becomes 0x08). The
  // signature would change anyway because the header is signed, so each variant is compared with
  // the reference for its own nonce word instead of with the other variants.
  request[16] &= ~1;
  EXPECT_EQ(sign(request), reference_gmac(key, request, 0x0));
  auto cancel = request;
  // Byte 12 is the low byte of the command, and 0x0C is CANCEL. The copy comes from the request,
  // whose server bit is clear, so the nonce word is 2 alone.
  cancel[12] = 0x0C;
  EXPECT_EQ(sign(cancel), reference_gmac(key, cancel, 0x2));
}

TEST(CryptoSigning, RejectsShortMessagesAndBadKeys) {
  // One byte less than the 64-byte header. The key used with it is valid, so the length alone has
  // to cause the error; the 15-byte key below is likewise paired with a message that is long
  // enough.
  const std::vector<uint8_t> short_msg(63, 0);
  const std::span<const uint8_t> p[] = {short_msg};
  const std::vector<uint8_t> key(16, 1);
  EXPECT_THROW(compute_signature(SigningAlgorithm::AesCmac, key, p), Error);
  const std::vector<uint8_t> msg(64, 0);
  const std::span<const uint8_t> m[] = {msg};
  const std::vector<uint8_t> bad_key(15, 1);
  EXPECT_THROW(compute_signature(SigningAlgorithm::AesCmac, bad_key, m), Error);
  EXPECT_THROW(compute_signature(SigningAlgorithm::AesGmac, bad_key, m), Error);
  // Unlike compute_signature, the comparison does not throw on a message too short to hold a
  // signature field. It answers false, so a caller sees an ordinary mismatch.
  EXPECT_FALSE(signature_matches({}, short_msg));
}

}  // namespace
}  // namespace vantrel::smb::crypto

namespace vantrel::smb::crypto {
namespace {

// Encrypted WRITE requests and responses of the published walk-through (MS-SMB2 3.1.4.3).
struct PublishedTransform {
  Cipher cipher;
  const char* key;
  const char* plain;
  // A 52-byte transform header, then the ciphertext. In the header the signature starts at byte 4,
  // the nonce at 20, the original size at 36, the flags at 42 and the session id at 44. The tests
  // below use these offsets directly.
  const char* transformed;
};
// The keys are the encryption keys of the first two entries in kPublishedSessions, so these cases
// carry on from the derivation test: same sign-in, same cipher, first the keys and then a message
// sealed with them.
const PublishedTransform kRequests[] = {
    {Cipher::Aes128Gcm, "A2F5E80E5D59103034F32E52F698E5EC",
     "FE534D4240000100000000000900010008000000000000000500000000000000FFFE000001000000"
     "25000000001000000000000000000000000000000000000031007000170000000000000000000000"
     "0600000004000000010000000400000000000000000000007000000000000000536D623320656E63"
     "72797074696F6E2074657374696E67",
     "FD534D42BD73D97D2BC9001BCAFAC0FDFF5FEEBCC7D6822D269CAF48904C664C0000000087000000"
     "0000010025000000001000006ECDD2A7AFC7B47763057A041B8FD4DAFFE990B70C9E09D36C084E02"
     "D14EF247F8BDE38ACF6256F8B1D3B56F77FBDEB312FEA5E92CBCC1ED8FB2EBBFAA75E49A4A394BB4"
     "4576545567C24D4C014D47C9FBDFDAFD2C4F9B72F8D256452620A299F48E29E53D6B61D1C13A19E9"
     "1AF013F00D17E3ABC2FC3D36C8C1B6B93973253852DBD442E46EE8"},
    {Cipher::Aes128Ccm, "DFAAA31AAE40A2485D47AC4DF09FDA1D",
     "FE534D4240000100000000000900010008000000000000000500000000000000FFFE000001000000"
     "21000000001000000000000000000000000000000000000031007000170000000000000000000000"
     "0500000004000000010000000400000000000000000000007000000000000000536D623320656E63"
     "72797074696F6E2074657374696E67",
     "FD534D42E89551D666DAB8993488F5A97103116C9F6F1EAAD7E9F24AACD38F000000000087000000"
     "00000100210000000010000056A74778199A9D2B6E9C3A376FD88D27680694FED253A313BEB07381"
     "AE8689F973ACDB8D716E4477803BCE53A92E1B81FA3E965AD9AF2C89C08CE66A344664453B8FC881"
     "18EDC9814CF58E92AA465E6EFB09958A9FDAD96FBD55B36A710C30D5E7C64AD7B9449F9F17EDD024"
     "FE8BA79154F340A82740D1D5180C69B0A2DE6A4BA893BD55D3210E"},
};
// Here the keys are the decryption keys of the same two sessions, as these messages travel from
// server to client. Each plaintext is 80 bytes, which the size field gives as 0x50.
const PublishedTransform kResponses[] = {
    {Cipher::Aes128Gcm, "748C50868C90F302962A5C35F5F9A8BF",
     "FE534D4240000100000000000900010001000000000000000500000000000000FFFE000001000000"
     "25000000001000000000000000000000000000000000000011000000170000000000000000000000",
     "FD534D42ACBE1CB7ED343ADF1725EF144D90D4B0E06831DD2E8EB7B4000000000000000050000000"
     "00000100250000000010000026BBBF949983A6C1C796559D0F2C510CB651D1F7B6AC8DED32A2A0B8"
     "F2D793A815C6F6B848D69767A215841A42D400AE6DDB5F0B44173A014973321FDD7950DA6179159B"
     "82E03C9E18A050FF0EA1C967"},
    {Cipher::Aes128Ccm, "95C544AEF6072680DA1CE49A68A97FA6",
     "FE534D4240000100000000000900010001000000000000000500000000000000FFFE000001000000"
     "21000000001000000000000000000000000000000000000011000000170000000000000000000000",
     "FD534D42DD33EC41A927DD51476FE887C2D3C136D96831DD2E8EB7B4000000000000000050000000"
     "000001002100000000100000F783157E0F6F1C055D746753CA16D20C21088E2A67564E056C2F68A7"
     "F14F226C3BD809B7A2D52E5FE4ECF49821BC6001733430CF174E2764B3CCB213AAD8BB9FBAF6C15E"
     "13D9120965390E004A96A3F7"},
};

TEST(CryptoSealing, PublishedEncryptedRequests) {
  for (const auto& r : kRequests) {
    const auto plain = unhex(r.plain);
    const auto expected = unhex(r.transformed);
    // The nonce is taken from the published result, since only the same nonce can reproduce it
    // byte for byte. The field is 16 bytes wide, but GCM uses 12 of them and CCM 11, and the rest
    // are zero.
    const std::span<const uint8_t> nonce(expected.data() + 20, cipher_nonce_size(r.cipher));
    // These are the SessionId values of the plain headers read as little-endian: the bytes 25 00
    // 00 00 00 10 00 00 give 0x100000000025.
    const uint64_t session_id = r.cipher == Cipher::Aes128Gcm ? 0x100000000025 : 0x100000000021;
    // Split the message to show the parts are joined, not copied in pieces wrongly.
    const std::span<const uint8_t> all(plain);
    // The 135-byte plaintext is cut into 64, 1 and 70 bytes. None of the later boundaries falls on
    // a 16-byte cipher block, so block state has to carry over from part to part.
    const std::span<const uint8_t> parts[] = {all.first(64), all.subspan(64, 1), all.subspan(65)};
    EXPECT_EQ(hex(encrypt_message(r.cipher, unhex(r.key), nonce, session_id, parts)), hex(expected));
    // And the request decrypts back.
    auto copy = expected;
    // Decryption overwrites its buffer, so it works on a copy and leaves expected as it was.
    EXPECT_EQ(hex(decrypt_message(r.cipher, unhex(r.key), copy)), hex(plain));
  }
}

TEST(CryptoSealing, PublishedEncryptedResponses) {
  for (const auto& r : kResponses) {
    auto transformed = unhex(r.transformed);
    // The session id is read before anything is decrypted and without a key. It stands in the
    // clear in the transform header, which lets a receiver find the session and its key first.
    EXPECT_EQ(transform_session_id(transformed), r.cipher == Cipher::Aes128Gcm ? 0x100000000025u : 0x100000000021u);
    const auto plain = decrypt_message(r.cipher, unhex(r.key), transformed);
    // Decoding and encoding the table text again brings it to the lower case that hex produces.
    // The returned plain is a view into transformed, so that buffer has to outlive it.
    EXPECT_EQ(hex(plain), hex(unhex(r.plain)));
    EXPECT_EQ(plain.data(), transformed.data() + kTransformHeaderSize);  // decrypted in place
  }
}

TEST(CryptoSealing, TamperedOrMalformedMessagesAreRefused) {
  const auto& r = kResponses[0];
  const auto good = unhex(r.transformed);
  const auto key = unhex(r.key);
  struct Case {
    const char* name;
    std::size_t at;  // byte to flip
  };
  // Everything from the nonce at byte 20 to the end of the header is authenticated as associated
  // data. A changed session id therefore fails the check even though the ciphertext is intact.
  // Byte 60 is the ninth byte of the ciphertext, as 52 + 8 = 60.
  for (const Case c : {Case{"signature", 4}, Case{"nonce", 20}, Case{"session id", 44}, Case{"ciphertext", 60},
                       Case{"size", 36}, Case{"flags", 42}, Case{"protocol id", 0}}) {
    auto bad = good;
    bad[c.at] ^= 1;
    try {
      decrypt_message(r.cipher, key, bad);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.error_class(), ErrorClass::InvalidData) << c.name;
    }
    // This leaves the nonce, session id and ciphertext cases, in which the header still has its
    // form and only the integrity check can tell. The wipe matters because decryption runs in
    // place, so the caller's buffer would otherwise keep unauthenticated plaintext.
    if (c.at >= 20 && c.at != 36 && c.at != 42) {
      // Failed integrity: nothing of the plaintext is left behind.
      EXPECT_TRUE(std::all_of(bad.begin() + kTransformHeaderSize, bad.end(), [](uint8_t b) { return b == 0; }))
          << c.name;
    }
  }
  // The header still announces 80 bytes while only 79 follow it.
  auto shorter = good;
  shorter.pop_back();
  EXPECT_THROW(decrypt_message(r.cipher, key, shorter), Error);
  // One byte short of a transform header, so the session id field at bytes 44 to 51 is incomplete
  // and reading it must throw.
  std::vector<uint8_t> tiny(51, 0);
  EXPECT_THROW(transform_session_id(tiny), Error);
  auto copy = good;
  EXPECT_THROW(decrypt_message(r.cipher, std::vector<uint8_t>(15, 0), copy), Error);
}

TEST(CryptoSealing, PiecewiseDecryptionSplitsAnywhere) {
  // As the connection receives a READ: header, padding and payload arrive as separate pieces
  // that need not end on a cipher block.
  for (const auto& r : kResponses) {
    const auto sealed = unhex(r.transformed);
    const auto plain = unhex(r.plain);
    // The body has 80 bytes. Pieces of 15 or 17 drift across the 16-byte blocks, 16 stays on them,
    // and 1000 takes the whole body in one call.
    for (std::size_t piece : {1u, 3u, 15u, 16u, 17u, 33u, 64u, 1000u}) {
      auto copy = sealed;
      auto body = std::span<uint8_t>(copy).subspan(kTransformHeaderSize);
      // The total body length is given up front because CCM puts the message length into the first
      // block it authenticates, before any data is seen. GCM needs it only at the end.
      Unsealer u(r.cipher, unhex(r.key), std::span<const uint8_t>(copy).first(kTransformHeaderSize), body.size());
      // The last piece is cut to what remains: a piece size of 33 gives calls of 33, 33 and 14
      // bytes.
      for (std::size_t at = 0; at < body.size(); at += piece) u.update(body.subspan(at, std::min(piece, body.size() - at)));
      // update has already written plaintext into the body by this point, but the tag can only be
      // judged after the last byte. Until verify returns true, the contents must not be relied on.
      EXPECT_TRUE(u.verify()) << piece;
      EXPECT_EQ(hex(body), hex(plain)) << piece;
    }
    // a body cut short never verifies
    auto copy = sealed;
    auto body = std::span<uint8_t>(copy).subspan(kTransformHeaderSize);
    Unsealer u(r.cipher, unhex(r.key), std::span<const uint8_t>(copy).first(kTransformHeaderSize), body.size());
    // 79 of the announced 80 bytes are fed. verify has to answer false here; it must not wait for
    // more data or accept what it has.
    u.update(body.first(body.size() - 1));
    EXPECT_FALSE(u.verify());
  }
}

TEST(CryptoSealing, EveryCipherRoundTrips) {
  std::array<uint8_t, 64> preauth{};
  preauth[0] = 7;
  // The session key stays at 16 bytes for the 256-bit ciphers too. The derivation alone has to
  // bring the key to the length the cipher needs, which the size check in the loop confirms.
  std::vector<uint8_t> session_key(16);
  for (int i = 0; i < 16; ++i) session_key[i] = uint8_t(i);
  std::vector<uint8_t> message(300);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 13);
  NonceSequence nonces;
  for (auto cipher : {Cipher::Aes128Ccm, Cipher::Aes128Gcm, Cipher::Aes256Ccm, Cipher::Aes256Gcm}) {
    const auto keys = derive_cipher_keys(0x0311, cipher, session_key, preauth);
    ASSERT_EQ(keys.encryption.size(), cipher_key_size(cipher));
    // One sequence serves all four ciphers, and each message takes a fresh value. Repeating a
    // nonce under the same key would break both the secrecy and the authentication of GCM and CCM.
    const auto nonce = nonces.next();
    const std::span<const uint8_t> parts[] = {message};
    auto sealed = encrypt_message(cipher, keys.encryption, nonce, 42, parts);
    EXPECT_EQ(sealed.size(), message.size() + kTransformHeaderSize);
    // What this client seals, a server holding the same key opens.
    EXPECT_EQ(hex(decrypt_message(cipher, keys.encryption, sealed)), hex(message)) << int(cipher);
  }
  // 3.0 keys use the fixed labels; 2.x has no encryption at all.
  const auto server_in = smb3_kdf(session_key, "SMB2AESCCM", "ServerIn ");
  // The context "ServerIn " ends with a space that is part of the protocol constant. Trimming it
  // would give a different key and a server that cannot open the messages.
  EXPECT_EQ(derive_cipher_keys(0x0300, Cipher::Aes128Ccm, session_key, preauth).encryption,
            std::vector<uint8_t>(server_in.begin(), server_in.end()));
  // derive_session_keys accepts 0x0210, because 2.1 still signs, but asking for cipher keys in
  // that dialect is an error and not an empty result.
  EXPECT_THROW(derive_cipher_keys(0x0210, Cipher::Aes128Ccm, session_key, preauth), Error);
}

// The accelerated GCM against nettle's: every size around its 8- and 16-block passes, pieces
// that end anywhere on a block, both key sizes.
TEST(CryptoSealing, AcceleratedGcmMatchesNettle) {
  if (!GcmX86::available()) GTEST_SKIP() << "no AES and carry-less multiply instructions here";
  // A fixed seed makes the data the same on every run, so a failure for a given size and piece can
  // be repeated. The generator is captured by reference and carries on from one fill to the next;
  // bits 16 to 23 are used since the low bits of such a generator repeat quickly.
  uint32_t seed = 1;
  auto fill = [&](std::vector<uint8_t>& v) {
    for (auto& b : v) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  };
  for (std::size_t key_size : {16u, 32u}) {
    // Eight blocks are 128 bytes and sixteen are 256, so the sizes sit just below, on and just
    // above each pass. The large ones leave a tail of 5 bytes (4101) and 3 bytes (a megabyte and
    // 3).
    for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 127u, 128u, 129u, 255u, 256u, 257u, 511u, 4101u, (1u << 20) + 3}) {
      // Each piece size is a multiple of 16, so only the last call for a message may end inside a
      // block. The largest exceeds every message and thus gives a single call.
      for (std::size_t piece : {16u, 48u, 4096u, 1u << 21}) {
        // The associated data is 32 bytes when the size is divisible by 3, which is the length of
        // a transform header from its nonce on. Otherwise it is 20 bytes, which leaves a partial
        // block that must be padded before the data begins.
        std::vector<uint8_t> key(key_size), nonce(12), aad(size % 3 == 0 ? 32 : 20), data(size);
        fill(key), fill(nonce), fill(aad), fill(data);
        // Random bytes can stand in for ciphertext: GCM decrypts whatever it is given and computes
        // the tag over that input. Both implementations start from the same bytes, so nothing has
        // to be encrypted first.
        auto expected = data;
        std::array<uint8_t, 16> expected_tag{}, tag{};
        if (key_size == 16) {
          gcm_aes128_ctx c;
          gcm_aes128_set_key(&c, key.data());
          gcm_aes128_set_iv(&c, 12, nonce.data());
          gcm_aes128_update(&c, aad.size(), aad.data());
          gcm_aes128_decrypt(&c, expected.size(), expected.data(), expected.data());
          gcm_aes128_digest(&c, 16, expected_tag.data());
        } else {
          gcm_aes256_ctx c;
          gcm_aes256_set_key(&c, key.data());
          gcm_aes256_set_iv(&c, 12, nonce.data());
          gcm_aes256_update(&c, aad.size(), aad.data());
          gcm_aes256_decrypt(&c, expected.size(), expected.data(), expected.data());
          gcm_aes256_digest(&c, 16, expected_tag.data());
        }
        GcmX86 g;
        // The order is fixed: start with key and nonce, then the associated data, then the
        // ciphertext, then the digest. For size 0 the decrypt loop never runs, and the digest must
        // still be right for associated data alone.
        g.start(key, nonce.data());
        g.authenticate(aad);
        for (std::size_t at = 0; at < size; at += piece) g.decrypt(data.data() + at, std::min(piece, size - at));
        g.digest(tag.data());
        ASSERT_TRUE(data == expected) << key_size << " " << size << " " << piece;
        ASSERT_EQ(hex(tag), hex(expected_tag)) << key_size << " " << size << " " << piece;
      }
    }
  }
}

// GMAC (GCM with additional data only) over the sizes and pieces a signed READ brings, and the
// signature of a large message in scattered parts against nettle's GMAC of the same bytes.
TEST(CryptoSigning, AcceleratedGmacMatchesNettle) {
  if (!GcmX86::available()) GTEST_SKIP() << "no AES and carry-less multiply instructions here";
  uint32_t seed = 7;
  auto fill = [&](std::vector<uint8_t>& v) {
    for (auto& b : v) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  };
  for (std::size_t size : {0u, 1u, 17u, 128u, 255u, 256u, 257u, 383u, 4101u, (1u << 20) + 80}) {
    for (std::size_t piece : {16u, 48u, 256u, 4096u, 1u << 21}) {
      std::vector<uint8_t> key(16), nonce(12), aad(size);
      // The order of the fills is part of the test data, as each one takes up the generator where
      // the previous one stopped.
      fill(key), fill(nonce), fill(aad);
      std::array<uint8_t, 16> expected{}, tag{};
      gcm_aes128_ctx c;
      gcm_aes128_set_key(&c, key.data());
      gcm_aes128_set_iv(&c, 12, nonce.data());
      gcm_aes128_update(&c, aad.size(), aad.data());
      gcm_aes128_digest(&c, 16, expected.data());
      GcmX86 g;
      g.start(key, nonce.data());
      // Here the associated data itself comes in several calls, so authenticate has to continue
      // from the earlier ones. Every call but the last covers whole blocks.
      for (std::size_t at = 0; at < size; at += piece) g.authenticate(std::span(aad).subspan(at, std::min(piece, size - at)));
      g.digest(tag.data());
      ASSERT_EQ(hex(tag), hex(expected)) << size << " " << piece;
    }
  }
  // a READ answer as the connection holds it: header and fixed part, payload, tail
  std::vector<uint8_t> key(16), msg(80), payload((1u << 20) + 5), tail(3);
  fill(key), fill(msg), fill(payload), fill(tail);
  // The random fill leaves this flag byte arbitrary. Setting the server bit alone makes it agree
  // with the nonce word 1 written by hand below.
  msg[16] = 0x01;  // from the server
  std::vector<uint8_t> whole(msg);
  whole.insert(whole.end(), payload.begin(), payload.end());
  whole.insert(whole.end(), tail.begin(), tail.end());
  // Only the joined copy is cleared. msg keeps random bytes in its signature field, so
  // compute_signature has to leave them out by itself to reach the same tag.
  std::fill_n(whole.begin() + 48, 16, 0);
  uint8_t nonce[12] = {};
  std::copy_n(msg.begin() + 24, 8, nonce);
  nonce[8] = 0x01;
  std::array<uint8_t, 16> expected{};
  gcm_aes128_ctx c;
  gcm_aes128_set_key(&c, key.data());
  gcm_aes128_set_iv(&c, 12, nonce);
  gcm_aes128_update(&c, whole.size(), whole.data());
  gcm_aes128_digest(&c, 16, expected.data());
  // The payload starts at offset 80, on a block boundary, but its length of a megabyte and 5 bytes
  // ends inside a block. The 3-byte tail must then complete that same block instead of starting a
  // new one.
  std::span<const uint8_t> parts[] = {msg, payload, tail};
  EXPECT_EQ(hex(compute_signature(SigningAlgorithm::AesGmac, key, parts)), hex(expected));
}

// AES-CMAC over lengths around the block (the last block is padded or not) fed in pieces of every
// alignment, against nettle's.
TEST(CryptoSigning, AcceleratedCmacMatchesNettle) {
  if (!CmacX86::available()) GTEST_SKIP() << "no AES instructions here";
  uint32_t seed = 11;
  auto fill = [&](std::vector<uint8_t>& v) {
    for (auto& b : v) b = uint8_t((seed = seed * 1103515245 + 12345) >> 16);
  };
  // Lengths such as 16, 32 and 80 end on a full block and use one CMAC subkey. The others,
  // including the empty message, are padded and use the second subkey.
  for (std::size_t size : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 33u, 48u, 64u, 80u, 4101u, (1u << 20) + 80}) {
    for (std::size_t piece : {1u, 7u, 16u, 48u, 4096u, 1u << 21}) {
      std::vector<uint8_t> key(16), data(size);
      fill(key), fill(data);
      std::array<uint8_t, 16> expected{}, tag{};
      cmac_aes128_ctx c;
      cmac_aes128_set_key(&c, key.data());
      cmac_aes128_update(&c, data.size(), data.data());
      cmac_aes128_digest(&c, 16, expected.data());
      CmacX86 m;
      m.start(key);
      // Pieces here need not be whole blocks. As the last block is treated differently from the
      // rest, update cannot finish a full block until it knows that more data follows; a 16-byte
      // message fed whole is such a case.
      for (std::size_t at = 0; at < size; at += piece) m.update(std::span(data).subspan(at, std::min(piece, size - at)));
      m.digest(tag.data());
      ASSERT_EQ(hex(tag), hex(expected)) << size << " " << piece;
      if (size > 100000 && piece < 16) break;  // a megabyte a byte at a time tells nothing more
    }
  }
}

// A large sealed answer as a READ brings it: a flipped byte deep in the payload, where the
// accelerated path runs, fails the check like one in the header.
TEST(CryptoSealing, LargeSealedAnswerWithAFlippedByteIsRefused) {
  std::vector<uint8_t> message((1u << 20) + 80);
  for (std::size_t i = 0; i < message.size(); ++i) message[i] = uint8_t(i * 7 + 1);
  NonceSequence nonces;
  const std::span<const uint8_t> parts[] = {message};
  for (auto cipher : {Cipher::Aes128Gcm, Cipher::Aes256Gcm}) {
    const std::vector<uint8_t> k(cipher_key_size(cipher), 0x5A);
    const auto sealed = encrypt_message(cipher, k, nonces.next(), 7, parts);
    // The value 0 stands for no change and gives the control case that must verify. The last value
    // is the index of the final body byte: the sealed size less the header, less one.
    for (std::size_t flip : {std::size_t{0}, std::size_t{600000}, sealed.size() - kTransformHeaderSize - 1}) {
      auto copy = sealed;
      if (flip) copy[kTransformHeaderSize + flip] ^= 0x10;
      auto body = std::span<uint8_t>(copy).subspan(kTransformHeaderSize);
      Unsealer u(cipher, k, std::span<const uint8_t>(copy).first(kTransformHeaderSize), body.size());
      u.update(body.first(80));
      // The first piece of 80 bytes ends on a block, but this one is 65541 bytes long and stops 5
      // bytes into a block. The last call has to pick up the keystream and the hash in the middle
      // of it.
      u.update(body.subspan(80, 65536 + 5));
      u.update(body.subspan(80 + 65536 + 5));
      EXPECT_EQ(u.verify(), flip == 0) << int(cipher) << " " << flip;
      if (!flip) {
        // The plaintext is compared only for the untouched message. After a flip, the failed
        // verify is all that counts.
        EXPECT_TRUE(std::equal(body.begin(), body.end(), message.begin()));
      }
    }
  }
}

TEST(CryptoSealing, NoncesNeverRepeat) {
  NonceSequence a, b;
  // insert reports false for a value already present, so one set checks both repeats within a
  // sequence and clashes between the two. All 2000 values must differ, which means that two
  // sequences may not start from the same point.
  std::set<std::array<uint8_t, 12>> seen;
  for (int i = 0; i < 1000; ++i) {
    EXPECT_TRUE(seen.insert(a.next()).second);
    EXPECT_TRUE(seen.insert(b.next()).second);
  }
}

}  // namespace
}  // namespace vantrel::smb::crypto

/*
 * Carries out the client side of an NTLMv2 sign-in wrapped in SPNEGO. initial_token() builds and
 * keeps the NEGOTIATE message, respond() turns the server's challenge into an AUTHENTICATE message
 * and settles the session key, and finish() checks the server's closing token. The later steps
 * depend on what the earlier ones stored: the MIC covers the exact NEGOTIATE bytes, and finish()
 * needs the key, the flags and mic_sent_ from respond(). The ntlm namespace holds the building
 * blocks: text conversion, key and response computation, and per-direction message signing.
 */
#include "crypto/ntlm.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "crypto/hash.hpp"
#include "crypto/random.hpp"
#include "error_texts.hpp"
#include "wire/ntlmssp.hpp"
#include "wire/spnego.hpp"

namespace vantrel::smb::crypto {

namespace ns = wire::ntlmssp;
namespace sp = wire::spnego;

namespace ntlm {

namespace {

// Decodes UTF-8 strictly (no overlong forms, surrogates or values past U+10FFFF).
std::u32string decode_utf8(std::string_view s, std::string_view what) {
  std::u32string out;
  // fail() throws each time it is called, so the code after a check can rely on the condition it
  // tested.
  auto fail = [&]() -> void { throw errors::auth(std::string(what) + " is not valid UTF-8"); };
  for (std::size_t i = 0; i < s.size();) {
    const uint8_t b = uint8_t(s[i]);
    char32_t cp;
    std::size_t n;
    // The lead byte gives the sequence length n and the top bits of the value. E2 82 AC has n = 3
    // and starts with cp = 2; the two following bytes add six bits each, giving 0x82 and then
    // 0x20AC.
    if (b < 0x80) { cp = b; n = 1; }
    else if ((b & 0xE0) == 0xC0) { cp = b & 0x1F; n = 2; }
    else if ((b & 0xF0) == 0xE0) { cp = b & 0x0F; n = 3; }
    else if ((b & 0xF8) == 0xF0) { cp = b & 0x07; n = 4; }
    else { fail(); break; }
    // Must come before the loop below, which reads up to s[i + n - 1]. The subtraction cannot
    // wrap, since i < s.size() here.
    if (s.size() - i < n) fail();
    for (std::size_t k = 1; k < n; ++k) {
      const uint8_t c = uint8_t(s[i + k]);
      if ((c & 0xC0) != 0x80) fail();
      cp = (cp << 6) | (c & 0x3F);
    }
    // Indexed by n: the smallest value that needs that many bytes. C0 80 decodes to 0, which is
    // below kMin[2] = 0x80, so it is refused as overlong.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) fail();
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf16le(std::vector<uint8_t>& out, char32_t cp) {
  auto unit = [&](uint16_t u) {
    out.push_back(uint8_t(u));
    out.push_back(uint8_t(u >> 8));
  };
  if (cp < 0x10000) {
    unit(uint16_t(cp));
  } else {
    // Values above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600, whose upper
    // ten bits are 0x3D and lower ten 0x200, so the units are D83D DE00 and the bytes 3D D8 00 DE.
    cp -= 0x10000;
    unit(uint16_t(0xD800 | (cp >> 10)));
    unit(uint16_t(0xDC00 | (cp & 0x3FF)));
  }
}

// Upper case as Windows folds user names: per character, within the Basic Multilingual Plane.
char32_t to_upper(char32_t cp) {
  // ASCII needs no locale, so plain names fold the same even where the locale below cannot be
  // created.
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  if (cp > 0xFFFF) return cp;
  // Created once, on first use, and kept for the life of the process. A locale object of its own
  // makes the result independent of what the program passed to setlocale(). If creation fails,
  // characters beyond ASCII stay as they are.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
  if (utf8 == locale_t(0)) return cp;
  const wint_t up = towupper_l(wint_t(cp), utf8);
  // An upper-case form that does not fit in one UTF-16 unit is dropped in favour of the original
  // character.
  return up <= 0xFFFF ? char32_t(up) : cp;
}

std::vector<uint8_t> utf16le_upper(std::string_view utf8, std::string_view what) {
  std::vector<uint8_t> out;
  for (char32_t cp : decode_utf8(utf8, what)) append_utf16le(out, to_upper(cp));
  return out;
}

template <std::size_t N>
std::span<const uint8_t> magic(const char (&s)[N]) {
  // The constants are used with their terminating NUL (MS-NLMP 3.4.5.2, 3.4.5.3).
  return {reinterpret_cast<const uint8_t*>(s), N};
}

}  // namespace

std::vector<uint8_t> utf16le(std::string_view utf8, std::string_view what) {
  std::vector<uint8_t> out;
  for (char32_t cp : decode_utf8(utf8, what)) append_utf16le(out, cp);
  return out;
}

// Only the user name is folded; the domain goes in exactly as given. User "Bob" with domain "Lab"
// is hashed as "BOBLab", 12 bytes of UTF-16LE. A server that holds the domain in another case
// computes a different key.
std::array<uint8_t, 16> ntowf_v2(std::string_view user, std::string_view password, std::string_view domain) {
  auto pw = utf16le(password, "the password");
  const auto nt_hash = md4(pw);
  // The UTF-16 copy of the password is needed only for the MD4 above.
  wipe(pw);
  auto id = utf16le_upper(user, "the user name");
  const auto dom = utf16le(domain, "the domain");
  id.insert(id.end(), dom.begin(), dom.end());
  return hmac_md5(nt_hash, {id});
}

V2Response ntlmv2_response(std::span<const uint8_t, 16> response_key, std::span<const uint8_t, 8> server_challenge,
                           std::span<const uint8_t, 8> client_challenge, uint64_t time,
                           std::span<const uint8_t> server_name) {
  // temp = 0x01 0x01 Z(6) Time ClientChallenge Z(4) ServerName Z(4)  (MS-NLMP 3.3.2)
  std::vector<uint8_t> temp = {1, 1, 0, 0, 0, 0, 0, 0};
  // FILETIME goes out least significant byte first.
  for (int i = 0; i < 8; ++i) temp.push_back(uint8_t(time >> (8 * i)));
  temp.insert(temp.end(), client_challenge.begin(), client_challenge.end());
  temp.insert(temp.end(), 4, 0);
  temp.insert(temp.end(), server_name.begin(), server_name.end());
  temp.insert(temp.end(), 4, 0);
  // The proof covers the server's challenge, but the response carries only the proof and temp, as
  // the server already knows its own challenge. temp takes 32 bytes besides server_name, so 20
  // bytes of AV pairs give an nt_response of 16 + 52 = 68 bytes.
  const auto proof = hmac_md5(response_key, {server_challenge, temp});
  V2Response r;
  r.nt_response.resize(proof.size() + temp.size());
  std::memcpy(r.nt_response.data(), proof.data(), proof.size());
  std::memcpy(r.nt_response.data() + proof.size(), temp.data(), temp.size());
  // Keyed by the response key over the proof alone. As the proof depends on both challenges and
  // the time, the session key changes with each sign-in.
  r.session_base_key = hmac_md5(response_key, {proof});
  return r;
}

std::vector<uint8_t> lmv2_response(std::span<const uint8_t, 16> response_key,
                                   std::span<const uint8_t, 8> server_challenge,
                                   std::span<const uint8_t, 8> client_challenge) {
  // The result is 16 bytes of MAC followed by the 8-byte challenge, 24 in all. The challenge is
  // appended because the server needs it to recompute the MAC.
  const auto mac = hmac_md5(response_key, {server_challenge, client_challenge});
  std::vector<uint8_t> out(mac.begin(), mac.end());
  out.insert(out.end(), client_challenge.begin(), client_challenge.end());
  return out;
}

// Everything one direction carries from message to message. The RC4 position and the sequence
// number both move on with use, so each direction needs its own State, and messages must be
// handled in the order the peer handles them.
struct MessageSigner::State {
  std::array<uint8_t, 16> signing_key{};
  Rc4 sealing;             // the direction's RC4 handle, shared by sealing and signing
  bool key_exchange;       // with key exchange the checksum is scrambled by the handle too
  uint32_t sequence = 0;
  State(std::span<const uint8_t> sealing_key, bool kx) : sealing(sealing_key), key_exchange(kx) {}
  ~State() { wipe(signing_key); }
};

MessageSigner::MessageSigner(std::span<const uint8_t, 16> exported_session_key, uint32_t flags,
                             bool client_to_server) {
  // SIGNKEY and SEALKEY with extended session security (MS-NLMP 3.4.5.2, 3.4.5.3).
  std::size_t seal_len = 5;
  // The negotiated strength shortens only the input of the sealing key: 16, 7 or 5 bytes of the
  // session key. 128-bit wins when both flags are set. The signing key further down uses all 16
  // bytes in each case.
  if (flags & ns::kNegotiate128) seal_len = 16;
  else if (flags & ns::kNegotiate56) seal_len = 7;
  const std::span<const uint8_t> base = exported_session_key.first(seal_len);
  auto sealing_key =
      client_to_server
          ? md5({base, magic("session key to client-to-server sealing key magic constant")})
          : md5({base, magic("session key to server-to-client sealing key magic constant")});
  state_ = std::make_unique<State>(sealing_key, (flags & ns::kNegotiateKeyExchange) != 0);
  // The RC4 state has already been set up from this key, so the local copy has no further use.
  wipe(sealing_key);
  state_->signing_key =
      client_to_server
          ? md5({exported_session_key, magic("session key to client-to-server signing key magic constant")})
          : md5({exported_session_key, magic("session key to server-to-client signing key magic constant")});
}

// Defined here, where State is a complete type; unique_ptr could not delete it from the header,
// which only declares it.
MessageSigner::~MessageSigner() = default;

std::array<uint8_t, 16> MessageSigner::sign(std::span<const uint8_t> message) {
  // Version 1, the first 8 bytes of HMAC_MD5(SigningKey, SeqNum || Message), SeqNum
  // (MS-NLMP 3.4.4.2).
  const uint32_t seq = state_->sequence++;
  // The first message has number 0. The same four little-endian bytes go into the MAC and,
  // unencrypted, into the end of the signature.
  const uint8_t seq_bytes[4] = {uint8_t(seq), uint8_t(seq >> 8), uint8_t(seq >> 16), uint8_t(seq >> 24)};
  const auto mac = hmac_md5(state_->signing_key, {seq_bytes, message});
  std::array<uint8_t, 16> sig = {1, 0, 0, 0};
  std::copy_n(mac.begin(), 8, sig.begin() + 4);
  // Takes 8 bytes from the keystream that seal() also uses. Swapping a seal() and a sign() call,
  // or leaving one out, therefore changes the output of the calls that follow, and the peer can no
  // longer verify them.
  if (state_->key_exchange) state_->sealing.apply(std::span<uint8_t>(sig).subspan(4, 8));
  std::copy_n(seq_bytes, 4, sig.begin() + 12);
  return sig;
}

void MessageSigner::seal(std::span<uint8_t> data) { state_->sealing.apply(data); }

uint64_t filetime_now() {
  using namespace std::chrono;
  // 11644473600 s lie between 1601-01-01 and 1970-01-01.
  const auto since_1970 = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  // Nanoseconds divided by 100 give FILETIME ticks, and the constant is the 11644473600 s above
  // times 10,000,000 ticks per second. One second after the start of 1970 gives 10,000,000 plus
  // the constant.
  return uint64_t(since_1970 / 100) + 116444736000000000ull;
}

}  // namespace ntlm

namespace {

// What this client offers in NEGOTIATE (MS-NLMP 2.2.2.5): Unicode, NTLMv2 with extended session
// security, 128-bit keys, key exchange and signing; OEM only so that old servers can answer.
constexpr uint32_t kOfferedFlags = ns::kNegotiateUnicode | ns::kNegotiateOem | ns::kRequestTarget |
                                   ns::kNegotiateSign | ns::kNegotiateNtlm | ns::kNegotiateAlwaysSign |
                                   ns::kNegotiateExtendedSessionSecurity | ns::kNegotiateVersion |
                                   ns::kNegotiate128 | ns::kNegotiateKeyExchange | ns::kNegotiate56;

// Returns the first match as a pointer into the vector, or null. Adding a pair may move the
// elements, so a pointer found earlier must not be used after a push_back.
ns::AvPair* find_pair(std::vector<ns::AvPair>& pairs, ns::AvId id) {
  for (auto& p : pairs)
    if (p.id == id) return &p;
  return nullptr;
}

uint64_t le64(std::span<const uint8_t> d) {
  uint64_t v = 0;
  // Starts at d[7], the most significant byte, and shifts it up as the lower ones follow. d must
  // hold at least 8 bytes.
  for (int i = 7; i >= 0; --i) v = (v << 8) | d[i];
  return v;
}

}  // namespace

NtlmAuth::NtlmAuth(std::string user, std::string password, std::string domain, std::string workstation)
    : user_(std::move(user)), password_(std::move(password)), domain_(std::move(domain)),
      workstation_(std::move(workstation)) {}

NtlmAuth::~NtlmAuth() {
  wipe({reinterpret_cast<uint8_t*>(password_.data()), password_.size()});
  wipe(session_key_);
}

std::vector<uint8_t> NtlmAuth::initial_token() {
  // The bare NTLM message is kept, not the SPNEGO wrapping, because the MIC in respond() is
  // computed over these bytes.
  negotiate_msg_ = ns::encode_negotiate(kOfferedFlags);
  return sp::encode_init(negotiate_msg_);
}

std::vector<uint8_t> NtlmAuth::respond(std::span<const uint8_t> server_token) {
  // Without an earlier initial_token() the MIC would cover an empty NEGOTIATE. The call is made
  // for its effect on negotiate_msg_, and the returned token is dropped.
  if (negotiate_msg_.empty()) initial_token();
  const auto resp = sp::decode_resp(server_token);
  if (resp.neg_state == sp::NegState::Reject) throw errors::auth("the server rejected NTLM sign-in");
  // The mechanism is optional in the response; when it is absent the check passes and decoding
  // goes on with the NTLM challenge.
  if (resp.supported_mech && !std::ranges::equal(*resp.supported_mech, sp::ntlmssp_oid()))
    throw errors::auth("the server chose a sign-in mechanism other than NTLM");
  if (resp.response_token.empty()) throw errors::invalid_data("SPNEGO response carries no NTLM challenge");
  const auto& challenge_msg = resp.response_token;
  const auto challenge = ns::decode_challenge(challenge_msg);
  if (!(challenge.flags & ns::kNegotiateUnicode))
    throw errors::auth("the server does not accept Unicode names");

  // The flags both sides support; names go as Unicode (MS-NLMP 3.1.5.1.2).
  flags_ = challenge.flags & (kOfferedFlags | ns::kNegotiateTargetInfo);
  // OEM is among the offered flags, so the mask above lets it through when the server echoes it.
  flags_ &= ~ns::kNegotiateOem;
  if (anonymous()) {
    // Anonymous: no key to exchange, and the session key stays zero (MS-NLMP 3.2.5.1.2).
    flags_ |= ns::kNegotiateAnonymous;
    // The anonymous branch below sets no encrypted session key, so the flag must not promise one.
    // MessageSigner reads the same flag to decide whether to encrypt its checksum.
    flags_ &= ~ns::kNegotiateKeyExchange;
  }

  ns::Authenticate auth;
  auth.flags = flags_;
  auth.workstation = ntlm::utf16le(workstation_, "the workstation name");
  std::array<uint8_t, 16> exported{};
  // Cleared first so that an anonymous sign-in, or a second call on the same object, does not
  // inherit the MIC decision of an earlier one.
  mic_sent_ = false;
  if (anonymous()) {
    // NtChallengeResponse empty, LmChallengeResponse Z(1) (MS-NLMP 3.1.5.1.2).
    auth.lm_response = {0};
  } else {
    auth.user = ntlm::utf16le(user_, "the user name");
    auth.domain = ntlm::utf16le(domain_, "the domain");
    std::array<uint8_t, 8> client_challenge;
    if (fixed_) client_challenge = fixed_->client_challenge;
    else random_bytes(client_challenge);

    // With the server's timestamp the client answers with that time, sends no LMv2 response
    // and protects the messages with a MIC, announced in MsvAvFlags (MS-NLMP 3.1.5.1.2).
    auto pairs = challenge.av_pairs;
    // pairs is a copy that the client may edit; the decoded challenge stays as received.
    const ns::AvPair* ts = find_pair(pairs, ns::AvId::Timestamp);
    const bool server_time = ts != nullptr;
    // The server's time comes first, then a fixed time, then the clock. ts is read here, before
    // the push_back below can move the pairs and leave it dangling.
    const uint64_t time = server_time ? le64(ts->value)
                                      : (fixed_ && fixed_->time ? *fixed_->time : ntlm::filetime_now());
    if (server_time) {
      auto* flags_pair = find_pair(pairs, ns::AvId::Flags);
      if (!flags_pair) {
        pairs.push_back({ns::AvId::Flags, {0, 0, 0, 0}});
        flags_pair = &pairs.back();
      }
      // Setting the bit with OR keeps flags the server had already put in this pair. The value is
      // little-endian, so byte 0 holds the lowest bits.
      flags_pair->value[0] |= uint8_t(ns::kAvFlagMicPresent);
    }
    // Encoded after the flag is set, so the announcement of the MIC is part of temp and covered by
    // the NTLMv2 proof. Removing it on the way would make the proof fail.
    const auto server_name = ns::encode_av_pairs(pairs);

    auto response_key = ntlm::ntowf_v2(user_, password_, domain_);
    auto v2 = ntlm::ntlmv2_response(response_key, challenge.server_challenge, client_challenge, time, server_name);
    auth.nt_response = std::move(v2.nt_response);
    // The 24 zero bytes have the same length as a real LMv2 response.
    auth.lm_response = server_time ? std::vector<uint8_t>(24, 0)
                                   : ntlm::lmv2_response(response_key, challenge.server_challenge, client_challenge);
    wipe(response_key);

    // NTLMv2's key exchange key is the session base key (MS-NLMP 3.4.5.1).
    const auto& key_exchange_key = v2.session_base_key;
    // With key exchange the client picks the session key itself and sends it RC4-encrypted under
    // the session base key, which the server can derive too. Without it, the base key serves
    // directly and encrypted_session_key is left unset.
    if (flags_ & ns::kNegotiateKeyExchange) {
      if (fixed_) exported = fixed_->exported_session_key;
      else random_bytes(exported);
      auth.encrypted_session_key.assign(exported.begin(), exported.end());
      Rc4(key_exchange_key).apply(auth.encrypted_session_key);
    } else {
      exported = key_exchange_key;
    }
    // exported already has its own copy. key_exchange_key refers to this array, so it reads as
    // zeros from here on.
    wipe(v2.session_base_key);
    mic_sent_ = server_time;
  }

  auto auth_msg = ns::encode_authenticate(auth);
  if (mic_sent_) {
    // MIC = HMAC_MD5(ExportedSessionKey, NEGOTIATE || CHALLENGE || AUTHENTICATE) with the MIC
    // field zero (MS-NLMP 3.1.5.1.2).
    const auto mic = hmac_md5(exported, {negotiate_msg_, challenge_msg, auth_msg});
    // Written into the finished message because the MAC covers all of auth_msg. Any later change
    // to it would make the MIC wrong, so this stays the last edit.
    std::copy(mic.begin(), mic.end(), auth_msg.begin() + ns::kMicOffset);
  }
  session_key_ = exported;

  // mechListMIC over the offered MechTypeList (MS-SPNG 3.1.5.1), sent along with the NTLM MIC,
  // as servers that see a MIC expect it.
  std::vector<uint8_t> mech_list_mic;
  if (mic_sent_ && (flags_ & ns::kNegotiateExtendedSessionSecurity)) {
    // A new signer starts at sequence number 0 with a new RC4 state, as this is the first message
    // signed in the client's direction.
    ntlm::MessageSigner signer(session_key_, flags_, true);
    const auto sig = signer.sign(sp::mech_type_list());
    mech_list_mic.assign(sig.begin(), sig.end());
  }
  // mech_list_mic is still empty here when no MIC was sent.
  return sp::encode_resp(auth_msg, mech_list_mic);
}

void NtlmAuth::finish(std::span<const uint8_t> server_token) {
  if (server_token.empty()) return;
  const auto resp = sp::decode_resp(server_token);
  if (resp.neg_state == sp::NegState::Reject) throw errors::auth("the server rejected the NTLM sign-in");
  // A mechListMIC is checked only if respond() sent a MIC and extended session security was
  // agreed, the same conditions under which the client sent its own. A response without one is
  // accepted.
  if (resp.mech_list_mic && mic_sent_ && (flags_ & ns::kNegotiateExtendedSessionSecurity)) {
    // false selects the server-to-client keys. Signing the same mechanism list with them as
    // message 0 gives the value the server should have sent.
    ntlm::MessageSigner server(session_key_, flags_, false);
    const auto expected = server.sign(sp::mech_type_list());
    // The comparison takes in the length, so a shortened MIC fails as well as an altered one.
    if (!std::ranges::equal(expected, *resp.mech_list_mic))
      throw errors::auth("the server's mechListMIC does not match, so the sign-in may have been tampered with");
  }
}

}  // namespace vantrel::smb::crypto

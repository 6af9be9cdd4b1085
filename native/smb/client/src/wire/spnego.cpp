/*
 * Wraps mechanism tokens in SPNEGO's DER structures and unwraps them again. Encoding works from
 * the inside out: tlv turns finished content into an element, and that element becomes the content
 * of the next one, because a length must be known before it is written. Decoding goes the other
 * way, with a new Der opened on the content of each element. Der hands out views into the token,
 * and octets copies what goes into a result, so results do not depend on the token's lifetime.
 */
#include "wire/spnego.hpp"

#include <string>
#include <string_view>

#include "error_texts.hpp"

namespace vantrel::smb::wire::spnego {

namespace {

// Both OIDs hold content bytes only; tlv adds tag and length when they are written, and Der strips
// them before a comparison.
constexpr uint8_t kSpnegoOid[] = {0x2b, 0x06, 0x01, 0x05, 0x05, 0x02};  // 1.3.6.1.5.5.2
constexpr uint8_t kNtlmsspOid[] = {0x2b, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x02, 0x02, 0x0a};

constexpr uint8_t kTagApplication0 = 0x60;
constexpr uint8_t kTagSequence = 0x30;
constexpr uint8_t kTagOid = 0x06;
constexpr uint8_t kTagOctetString = 0x04;
constexpr uint8_t kTagEnumerated = 0x0A;
// Gives the tag of a constructed, context-specific element, so n = 2 becomes 0xA2. n must stay
// below 31, as five set low bits announce a multi-byte tag. Being constexpr, it can be used in
// case labels.
constexpr uint8_t context_tag(int n) { return uint8_t(0xA0 | n); }

[[noreturn]] void bad(std::string_view what) {
  throw errors::invalid_data("SPNEGO " + std::string(what));
}

// A DER reader over one level of TLVs with definite lengths.
class Der {
 public:
  explicit Der(std::span<const uint8_t> data) : data_(data) {}
  bool empty() const { return pos_ == data_.size(); }
  uint8_t peek_tag() const {
    if (empty()) bad("token ends where an element was expected");
    return data_[pos_];
  }
  // Reads the next element, which must carry `tag`; returns its content.
  std::span<const uint8_t> read(uint8_t tag) {
    if (peek_tag() != tag) bad("token has an unexpected element");
    return next().second;
  }
  // Reads whatever element comes next.
  std::pair<uint8_t, std::span<const uint8_t>> next() {
    // Reads tag, length and content, and leaves pos_ on the following element. A length byte below
    // 0x80 is the length itself; otherwise its low seven bits tell how many big-endian length
    // bytes follow. For 82 01 00, n is 2 and len becomes 256.
    const uint8_t tag = peek_tag();
    if ((tag & 0x1F) == 0x1F) bad("token uses a multi-byte tag");
    ++pos_;
    if (empty()) bad("token ends inside an element header");
    std::size_t len = data_[pos_++];
    if (len & 0x80) {
      const std::size_t n = len & 0x7F;
      if (n == 0) bad("token uses an indefinite length");
      if (n > 4) bad("token has an element length that is too large");
      if (data_.size() - pos_ < n) bad("token ends inside an element length");
      len = 0;
      for (std::size_t i = 0; i < n; ++i) len = (len << 8) | data_[pos_++];
    }
    // pos_ never exceeds the size, so the subtraction can't wrap, while adding len to pos_ could
    // overflow on a narrow size_t.
    if (len > data_.size() - pos_) bad("token has an element longer than the token");
    auto content = data_.subspan(pos_, len);
    pos_ += len;
    return {tag, content};
  }

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
};

// Writes the short form below 128, otherwise a count byte and the length, most significant byte
// first. 300 is collected as 2C 01 and written reversed, giving 82 01 2C. The buffer holds four
// bytes, so content must stay below 4 GiB, which matches what Der::next accepts.
void put_length(std::vector<uint8_t>& out, std::size_t len) {
  if (len < 0x80) {
    out.push_back(uint8_t(len));
    return;
  }
  uint8_t bytes[4];
  int n = 0;
  for (std::size_t v = len; v; v >>= 8) bytes[n++] = uint8_t(v);
  out.push_back(uint8_t(0x80 | n));
  while (n) out.push_back(bytes[--n]);
}

std::vector<uint8_t> tlv(uint8_t tag, std::span<const uint8_t> content) {
  std::vector<uint8_t> out;
  // One tag byte and at most five length bytes come before the content.
  out.reserve(content.size() + 6);
  out.push_back(tag);
  put_length(out, content.size());
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

void append(std::vector<uint8_t>& out, const std::vector<uint8_t>& more) {
  out.insert(out.end(), more.begin(), more.end());
}

std::vector<uint8_t> octets(std::span<const uint8_t> content) {
  return {content.begin(), content.end()};
}

NegTokenInit parse_init_body(std::span<const uint8_t> seq) {
  NegTokenInit init;
  Der fields(seq);
  while (!fields.empty()) {
    auto [tag, content] = fields.next();
    Der inner(content);
    switch (tag) {
      case context_tag(0): {  // mechTypes
        Der list(inner.read(kTagSequence));
        while (!list.empty()) init.mech_types.push_back(octets(list.read(kTagOid)));
        break;
      }
      case context_tag(2):  // mechToken
        init.mech_token = octets(inner.read(kTagOctetString));
        break;
      case context_tag(3):  // mechListMIC, or negHints in the server's NegTokenInit2 (MS-SPNG 2.2.1)
      case context_tag(4):  // mechListMIC of NegTokenInit2
        // The element's inner tag tells the two meanings apart: an octet string is a MIC, while
        // anything else, such as negHints, is skipped.
        if (inner.peek_tag() == kTagOctetString) init.mech_list_mic = octets(inner.read(kTagOctetString));
        break;
      // Nothing has to be skipped here, as next() has already moved past the element.
      default:  // reqFlags and anything newer: not used
        break;
    }
  }
  return init;
}

}  // namespace

std::span<const uint8_t> ntlmssp_oid() { return kNtlmsspOid; }

// encode_init embeds exactly these bytes, so a MIC computed over this list covers what was sent.
// The 10-byte OID becomes a 12-byte element and the sequence 14 bytes.
std::vector<uint8_t> mech_type_list() { return tlv(kTagSequence, tlv(kTagOid, kNtlmsspOid)); }

std::vector<uint8_t> encode_init(std::span<const uint8_t> mech_token) {
  std::vector<uint8_t> body = tlv(context_tag(0), mech_type_list());
  append(body, tlv(context_tag(2), tlv(kTagOctetString, mech_token)));
  std::vector<uint8_t> inner = tlv(kTagOid, kSpnegoOid);
  append(inner, tlv(context_tag(0), tlv(kTagSequence, body)));
  return tlv(kTagApplication0, inner);
}

NegTokenInit decode_init(std::span<const uint8_t> token) {
  Der top(token);
  std::span<const uint8_t> choice;
  // A token may come with the outer application wrapper, which names the mechanism by OID before
  // the content, or as the bare context element 0. Both paths leave choice on the same inner
  // content.
  if (top.peek_tag() == kTagApplication0) {
    Der framed(top.read(kTagApplication0));
    auto oid = framed.read(kTagOid);
    if (!std::equal(oid.begin(), oid.end(), std::begin(kSpnegoOid), std::end(kSpnegoOid)))
      bad("token is for another mechanism than SPNEGO");
    choice = framed.read(context_tag(0));
  } else {
    choice = top.read(context_tag(0));
  }
  Der inner(choice);
  return parse_init_body(inner.read(kTagSequence));
}

NegTokenResp decode_resp(std::span<const uint8_t> token) {
  Der top(token);
  Der choice(top.read(context_tag(1)));
  Der fields(choice.read(kTagSequence));
  NegTokenResp resp;
  while (!fields.empty()) {
    auto [tag, content] = fields.next();
    Der inner(content);
    switch (tag) {
      case context_tag(0): {
        auto e = inner.read(kTagEnumerated);
        // The range check keeps the cast below within the values 0 to 3.
        if (e.size() != 1 || e[0] > 3) bad("token has an unknown negState");
        resp.neg_state = NegState(e[0]);
        break;
      }
      case context_tag(1):
        resp.supported_mech = octets(inner.read(kTagOid));
        break;
      case context_tag(2):
        resp.response_token = octets(inner.read(kTagOctetString));
        break;
      case context_tag(3):
        resp.mech_list_mic = octets(inner.read(kTagOctetString));
        break;
      default:  // later extensions: not used
        break;
    }
  }
  return resp;
}

// Writes only the fields that are set, in ascending tag order as the sequence requires. An empty
// response_token counts as absent, whereas a mech_list_mic that is set but empty is still written.
std::vector<uint8_t> encode_resp(const NegTokenResp& resp) {
  std::vector<uint8_t> body;
  if (resp.neg_state) {
    const uint8_t state = uint8_t(*resp.neg_state);
    // The span points at the local state, which is fine because tlv copies the byte before
    // returning.
    append(body, tlv(context_tag(0), tlv(kTagEnumerated, {&state, 1})));
  }
  if (resp.supported_mech) append(body, tlv(context_tag(1), tlv(kTagOid, *resp.supported_mech)));
  if (!resp.response_token.empty())
    append(body, tlv(context_tag(2), tlv(kTagOctetString, resp.response_token)));
  if (resp.mech_list_mic) append(body, tlv(context_tag(3), tlv(kTagOctetString, *resp.mech_list_mic)));
  return tlv(context_tag(1), tlv(kTagSequence, body));
}

std::vector<uint8_t> encode_resp(std::span<const uint8_t> response_token,
                                 std::span<const uint8_t> mech_list_mic) {
  NegTokenResp resp;
  resp.response_token = octets(response_token);
  // Here an empty MIC means none, so the optional stays unset and the field is left out.
  if (!mech_list_mic.empty()) resp.mech_list_mic = octets(mech_list_mic);
  return encode_resp(resp);
}

}  // namespace vantrel::smb::wire::spnego

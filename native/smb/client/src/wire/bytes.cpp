/*
 * Reads little-endian fields from a byte span and converts names between UTF-8 and UTF-16LE. The
 * integer reads and skip() go through bytes(), which checks the length and then moves the cursor;
 * seek() moves it directly, and slice() leaves it alone. Both converters validate while they
 * decode and throw on the first bad sequence, so a caller gets a whole name or an exception.
 */
#include "wire/bytes.hpp"

#include "error_texts.hpp"

namespace vantrel::smb::wire {

void WireReader::fail(std::string_view detail) const {
  throw errors::invalid_data(std::string(what_) + ": " + std::string(detail));
}

// Returns a view into the caller's buffer, which must outlive it. The check comes before the move,
// so a failed read leaves the cursor where it was.
std::span<const uint8_t> WireReader::bytes(std::size_t n) {
  if (n > remaining()) fail("truncated");
  auto s = data_.subspan(pos_, n);
  pos_ += n;
  return s;
}

uint8_t WireReader::u8() { return bytes(1)[0]; }
uint16_t WireReader::u16() { return load_u16(bytes(2).data()); }
uint32_t WireReader::u32() { return load_u32(bytes(4).data()); }
uint64_t WireReader::u64() { return load_u64(bytes(8).data()); }

void WireReader::seek(std::size_t pos) {
  // The end itself is a valid position; a later read of one byte or more fails there.
  if (pos > data_.size()) fail("offset out of range");
  pos_ = pos;
}

std::span<const uint8_t> WireReader::slice(std::size_t offset, std::size_t length) const {
  // Testing offset first keeps the subtraction from wrapping, and offset + length, which could
  // overflow, is not computed.
  if (offset > data_.size() || length > data_.size() - offset) fail("field out of range");
  return data_.subspan(offset, length);
}

// The lead byte carries the length mark and top bits, each later byte six more: U+20AC becomes E2
// 82 AC.
void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

std::vector<uint8_t> utf8_to_utf16le(std::string_view s) {
  std::vector<uint8_t> out;
  out.reserve(s.size() * 2);
  auto bad = [] { throw errors::invalid_data("name is not valid UTF-8"); };
  auto put = [&](uint32_t u) {
    out.push_back(static_cast<uint8_t>(u));
    out.push_back(static_cast<uint8_t>(u >> 8));
  };
  for (std::size_t i = 0; i < s.size();) {
    uint8_t c = static_cast<uint8_t>(s[i]);
    uint32_t cp = 0;
    std::size_t n = 1;
    if (c < 0x80) { cp = c; n = 1; }
    else if ((c & 0xE0) == 0xC0) { cp = c & 0x1F; n = 2; }
    else if ((c & 0xF0) == 0xE0) { cp = c & 0x0F; n = 3; }
    else if ((c & 0xF8) == 0xF0) { cp = c & 0x07; n = 4; }
    else bad();
    // Must precede the loop below, which reads n - 1 more bytes without checking the end.
    if (i + n > s.size()) bad();
    for (std::size_t k = 1; k < n; ++k) {
      uint8_t cc = static_cast<uint8_t>(s[i + k]);
      if ((cc & 0xC0) != 0x80) bad();
      cp = (cp << 6) | (cc & 0x3F);
    }
    // reject overlong forms, surrogates and values beyond Unicode
    if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) || cp > 0x10FFFF ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      bad();
    if (cp >= 0x10000) {
      // Splits the value into a surrogate pair: U+1F600 leaves 0xF600, giving D83D and DE00.
      cp -= 0x10000;
      put(0xD800 | (cp >> 10));
      put(0xDC00 | (cp & 0x3FF));
    } else {
      put(cp);
    }
    i += n;
  }
  return out;
}

std::string utf16le_to_utf8(std::span<const uint8_t> b) {
  // The loop loads two bytes at a time, so an odd length would read past the end.
  if (b.size() % 2) throw errors::invalid_data("name has an odd UTF-16 length");
  std::string out;
  out.reserve(b.size());
  auto bad = [] { throw errors::invalid_data("name is not valid UTF-16"); };
  for (std::size_t i = 0; i < b.size(); i += 2) {
    uint32_t cp = load_u16(&b[i]);
    if (cp >= 0xD800 && cp <= 0xDBFF) {
      if (i + 4 > b.size()) bad();
      uint32_t lo = load_u16(&b[i + 2]);
      if (lo < 0xDC00 || lo > 0xDFFF) bad();
      // Reverses the pair: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
      i += 2;
    } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
      bad();
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace vantrel::smb::wire

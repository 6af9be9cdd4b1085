// Little-endian byte cursors for the SMB2 codecs. Every read is bounds-checked and a short or
// inconsistent buffer becomes an InvalidData error naming what was being decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::smb::wire {

class WireReader {
 public:
  WireReader(std::span<const uint8_t> data, std::string_view what) : data_(data), what_(what) {}

  uint8_t u8();
  uint16_t u16();
  uint32_t u32();
  uint64_t u64();
  std::span<const uint8_t> bytes(std::size_t n);
  void skip(std::size_t n) { (void)bytes(n); }
  void seek(std::size_t pos);
  std::size_t pos() const { return pos_; }
  std::size_t size() const { return data_.size(); }
  std::size_t remaining() const { return data_.size() - pos_; }
  std::span<const uint8_t> data() const { return data_; }
  // The slice [offset, offset+length) of the whole buffer, checked.
  std::span<const uint8_t> slice(std::size_t offset, std::size_t length) const;
  [[noreturn]] void fail(std::string_view detail) const;

 private:
  std::span<const uint8_t> data_;
  std::size_t pos_ = 0;
  std::string_view what_;
};

class WireWriter {
 public:
  explicit WireWriter(std::vector<uint8_t>& out) : out_(out) {}

  void u8(uint8_t v) { out_.push_back(v); }
  void u16(uint16_t v) { put(v, 2); }
  void u32(uint32_t v) { put(v, 4); }
  void u64(uint64_t v) { put(v, 8); }
  void bytes(std::span<const uint8_t> b) { out_.insert(out_.end(), b.begin(), b.end()); }
  void zeros(std::size_t n) { out_.insert(out_.end(), n, 0); }
  void align(std::size_t a) {
    while (out_.size() % a) out_.push_back(0);
  }
  std::size_t pos() const { return out_.size(); }
  void patch_u16(std::size_t at, uint16_t v) { patch(at, v, 2); }
  void patch_u32(std::size_t at, uint32_t v) { patch(at, v, 4); }

 private:
  void put(uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  }
  void patch(std::size_t at, uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out_.at(at + i) = static_cast<uint8_t>(v >> (8 * i));
  }
  std::vector<uint8_t>& out_;
};

inline uint16_t load_u16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t load_u32(const uint8_t* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline uint64_t load_u64(const uint8_t* p) { return uint64_t(load_u32(p)) | (uint64_t(load_u32(p + 4)) << 32); }

// UTF-8 <-> UTF-16LE, as SMB2 carries every name. Malformed input on either side is InvalidData.
// Appends one Unicode code point (at most 0x10FFFF) to out as UTF-8.
void append_utf8(std::string& out, uint32_t cp);
std::vector<uint8_t> utf8_to_utf16le(std::string_view utf8);
std::string utf16le_to_utf8(std::span<const uint8_t> utf16);

}  // namespace vantrel::smb::wire

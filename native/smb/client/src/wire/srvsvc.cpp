#include "wire/srvsvc.hpp"

#include "wire/bytes.hpp"

#include <string>

namespace vantrel::smb::wire::srvsvc {

namespace {

using dcerpc::Reader;
using dcerpc::Writer;

// Referent ids of unique pointers only need to be non-zero and distinct (C706 14.3.10).
constexpr uint32_t kReferentServerName = 0x00020000;
constexpr uint32_t kReferentContainer = 0x00020004;
constexpr uint32_t kReferentResume = 0x00020008;
constexpr uint32_t kMaxPreferredLength = 0xFFFFFFFF;
constexpr uint32_t kLevel = 1;
// One SHARE_INFO_1 in the array: name pointer, type, remark pointer.
constexpr std::size_t kShareInfo1Size = 12;

// A conformant varying string of wchar_t ([string] wchar_t*, C706 14.3.4): maximum count,
// offset, actual count, then the characters including the terminating NUL.
void write_string(Writer& w, const std::u16string& s) {
  const uint32_t count = static_cast<uint32_t>(s.size() + 1);
  w.align(4);
  w.u32(count);
  w.u32(0);
  w.u32(count);
  for (char16_t c : s) w.u16(c);
  w.u16(0);
}

std::string read_string(Reader& r, std::string_view field) {
  r.align(4);
  const uint32_t max_count = r.u32();
  const uint32_t offset = r.u32();
  const uint32_t actual = r.u32();
  if (offset > max_count || actual > max_count - offset) {
    r.fail("gives " + std::string(field) + " " + std::to_string(actual) + " characters at offset " +
           std::to_string(offset) + " in room for " + std::to_string(max_count));
  }
  const auto raw = r.bytes(std::size_t{actual} * 2);
  std::u16string units;
  units.reserve(actual);
  for (std::size_t i = 0; i < raw.size(); i += 2) {
    const char16_t c = static_cast<char16_t>(raw[i] | (raw[i + 1] << 8));
    if (c == 0) break;  // the terminator ends the name
    units.push_back(c);
  }
  return utf16_to_utf8(units);
}

}  // namespace

const dcerpc::SyntaxId& interface_id() {
  static const dcerpc::SyntaxId id{dcerpc::parse_uuid("4b324fc8-1670-01d3-1278-5a47bf6ee188"), 3, 0};
  return id;
}

std::vector<uint8_t> encode_net_share_enum_all(std::string_view server_name, uint32_t resume_handle) {
  Writer w;
  // [in, string, unique] SRVSVC_HANDLE ServerName
  if (server_name.empty()) {
    w.u32(0);
  } else {
    w.u32(kReferentServerName);
    write_string(w, utf8_to_utf16(server_name));
  }
  // [in, out] LPSHARE_ENUM_STRUCT InfoStruct: a reference pointer, so the structure follows
  // directly. The union's discriminant goes twice: as Level and as the union's own first part
  // (MS-RPCE 2.2.4.8). The level-1 container is empty on the way in.
  w.align(4);
  w.u32(kLevel);
  w.u32(kLevel);
  w.u32(kReferentContainer);
  w.u32(0);  // EntriesRead
  w.u32(0);  // Buffer: null
  // [in] DWORD PreferedMaximumLength
  w.u32(kMaxPreferredLength);
  // [in, out, unique] DWORD* ResumeHandle: always passed, so the server can hand one back.
  w.u32(kReferentResume);
  w.u32(resume_handle);
  return std::move(w.data());
}

ShareEnumReply decode_net_share_enum_all(std::span<const uint8_t> stub) {
  Reader r(stub, "the srvsvc share list");
  ShareEnumReply out;
  // InfoStruct (MS-SRVS 2.2.4.38): Level, the union's discriminant, the container pointer.
  const uint32_t level = r.u32();
  const uint32_t arm = r.u32();
  if (level != kLevel || arm != kLevel) {
    r.fail("is at level " + std::to_string(level) + " (arm " + std::to_string(arm) + ") instead of level 1");
  }
  if (r.u32() != 0) {
    // SHARE_INFO_1_CONTAINER (MS-SRVS 2.2.4.33): EntriesRead and the array pointer; the
    // pointees follow, deferred after the structure that holds their pointers (C706 14.3.12).
    const uint32_t entries = r.u32();
    const uint32_t buffer = r.u32();
    if (buffer == 0) {
      if (entries != 0) r.fail("counts " + std::to_string(entries) + " shares but sends none");
    } else {
      const uint32_t max_count = r.u32();  // conformance of [size_is(EntriesRead)]
      if (max_count != entries) {
        r.fail("counts " + std::to_string(entries) + " shares but sends an array of " + std::to_string(max_count));
      }
      // Check the count against the bytes at hand before allocating for it.
      if (std::size_t{entries} * kShareInfo1Size > r.remaining()) {
        r.fail("counts " + std::to_string(entries) + " shares but has room for at most " +
               std::to_string(r.remaining() / kShareInfo1Size));
      }
      struct Fixed {
        uint32_t name_ptr, type, remark_ptr;
      };
      std::vector<Fixed> fixed(entries);
      for (auto& f : fixed) {
        // SHARE_INFO_1 (MS-SRVS 2.2.4.23)
        f.name_ptr = r.u32();
        f.type = r.u32();
        f.remark_ptr = r.u32();
      }
      out.shares.reserve(entries);
      for (const auto& f : fixed) {
        ShareInfo s;
        s.type = f.type;
        // A null name or remark reads as empty.
        if (f.name_ptr != 0) s.name = read_string(r, "a share name of");
        if (f.remark_ptr != 0) s.remark = read_string(r, "a share remark of");
        out.shares.push_back(std::move(s));
      }
    }
  }
  r.align(4);
  out.total_entries = r.u32();
  if (r.u32() != 0) out.resume_handle = r.u32();
  out.status = r.u32();
  return out;
}

std::u16string utf8_to_utf16(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    char32_t cp = 0xFFFD;
    std::size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      std::size_t need = 0;
      char32_t min = 0;
      if ((c & 0xE0) == 0xC0) need = 1, cp = c & 0x1F, min = 0x80;
      else if ((c & 0xF0) == 0xE0) need = 2, cp = c & 0x0F, min = 0x800;
      else if ((c & 0xF8) == 0xF0) need = 3, cp = c & 0x07, min = 0x10000;
      bool ok = need != 0 && i + need < s.size();
      for (std::size_t k = 1; ok && k <= need; ++k) {
        const unsigned char cc = static_cast<unsigned char>(s[i + k]);
        if ((cc & 0xC0) != 0x80) ok = false;
        else cp = (cp << 6) | (cc & 0x3F);
      }
      if (ok && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))) ok = false;
      if (ok) len = need + 1;
      else cp = 0xFFFD;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(cp));
    }
    i += len;
  }
  return out;
}

std::string utf16_to_utf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;  // unpaired surrogate
    }
    append_utf8(out, cp);
  }
  return out;
}

}  // namespace vantrel::smb::wire::srvsvc

/*
 * Implements immutable, reference-counted strings that are kept as UTF-8 together with their
 * length in UTF-16 units. Creation checks the bytes and counts the units once, so later reads can
 * rely on both without looking again. An object starts with one reference, and the release that
 * takes the count to zero deletes it. Text that cannot be converted gives a null or false result,
 * while a null object is a caller's error and ends the process.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/TestControl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace {

// A plain tally that guards no other data, so relaxed ordering is enough.
std::atomic<CFIndex> gLiveObjects{0};

[[noreturn]] void Crash(const char* message) {
  std::fprintf(stderr, "CoreFoundation: %s\n", message);
  std::abort();
}

}  // namespace

// Every CoreFoundation object starts with this header; the last CFRelease destroys it.
struct __CFObject {
  __CFObject() { gLiveObjects.fetch_add(1, std::memory_order_relaxed); }
  // Virtual, because CFRelease deletes through the base type and the string's own storage must be
  // freed too.
  virtual ~__CFObject() { gLiveObjects.fetch_sub(1, std::memory_order_relaxed); }
  // Starts at 1, the reference that the creator owns.
  std::atomic<CFIndex> refs{1};
};

struct __CFString : __CFObject {
  std::string utf8;
  // Kept apart from the byte count: "é" is 2 bytes but 1 unit.
  CFIndex utf16Length = 0;
};

namespace {

// The reference is an untyped address, so the header has to sit at the very start of each object
// type. The const is cast away because the count changes even for immutable objects.
__CFObject* Object(CFTypeRef ref) {
  return static_cast<__CFObject*>(const_cast<void*>(ref));
}

// Checks the UTF-8 form (no overlongs, no surrogates, nothing above U+10FFFF) and counts the
// UTF-16 units it needs; false when the bytes are not UTF-8.
bool MeasureUtf8(const UInt8* bytes, std::size_t size, CFIndex& units) {
  units = 0;
  std::size_t i = 0;
  while (i < size) {
    UInt8 lead = bytes[i];
    std::size_t extra;
    UInt32 point;
    if (lead < 0x80) {
      extra = 0;
      point = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      // C0 and C1 are left out of this lead range because they could only begin overlong forms.
      // Two-byte sequences therefore need no check further down.
      extra = 1;
      point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      extra = 2;
      point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      extra = 3;
      point = lead & 0x07;
    } else {
      return false;
    }
    // The bytes left include the lead, so there must be more of them than continuation bytes. A
    // lone C3 has 1 left and needs 1 more, and fails here before anything is read past the end.
    if (size - i <= extra) return false;
    for (std::size_t k = 1; k <= extra; ++k) {
      UInt8 next = bytes[i + k];
      if ((next & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits. E2 82 AC goes from 2 to 0x82 to 0x20AC, the euro
      // sign.
      point = (point << 6) | (next & 0x3F);
    }
    if ((extra == 2 && (point < 0x800 || (point >= 0xD800 && point <= 0xDFFF))) ||
        (extra == 3 && (point < 0x10000 || point > 0x10FFFF))) {
      return false;
    }
    // Points from U+10000 up take a surrogate pair in UTF-16.
    units += point >= 0x10000 ? 2 : 1;
    i += extra + 1;
  }
  return true;
}

}  // namespace

CFTypeRef CFRetain(CFTypeRef ref) {
  if (!ref) Crash("CFRetain called with NULL");
  // The caller already holds a reference, so the object cannot vanish here and no ordering is
  // needed.
  Object(ref)->refs.fetch_add(1, std::memory_order_relaxed);
  return ref;
}

void CFRelease(CFTypeRef ref) {
  if (!ref) Crash("CFRelease called with NULL");
  __CFObject* object = Object(ref);
  // Acquire and release ordering makes what other threads did before their last release visible to
  // the thread that deletes.
  CFIndex before = object->refs.fetch_sub(1, std::memory_order_acq_rel);
  if (before <= 0) Crash("CFRelease of an object that was already freed");
  if (before == 1) delete object;
}

CFIndex CFGetRetainCount(CFTypeRef ref) {
  if (!ref) Crash("CFGetRetainCount called with NULL");
  return Object(ref)->refs.load(std::memory_order_relaxed);
}

CFStringRef CFStringCreateWithBytes(CFAllocatorRef, const UInt8* bytes, CFIndex length,
                                    CFStringEncoding encoding, Boolean) {
  // A null pointer is accepted with length 0 and gives an empty string.
  if (length < 0 || (length > 0 && !bytes)) return nullptr;
  CFIndex units = 0;
  if (encoding == kCFStringEncodingASCII) {
    for (CFIndex i = 0; i < length; ++i) {
      if (bytes[i] >= 0x80) return nullptr;
    }
    // In ASCII a byte is one unit, and the bytes are already valid UTF-8.
    units = length;
  } else if (encoding != kCFStringEncodingUTF8 || !MeasureUtf8(bytes, std::size_t(length), units)) {
    return nullptr;
  }
  // Allocated only after the checks, so a refused input leaves nothing to free.
  auto* string = new __CFString;
  string->utf8.assign(reinterpret_cast<const char*>(bytes), std::size_t(length));
  string->utf16Length = units;
  return string;
}

CFStringRef CFStringCreateWithCString(CFAllocatorRef allocator, const char* text, CFStringEncoding encoding) {
  if (!text) return nullptr;
  return CFStringCreateWithBytes(allocator, reinterpret_cast<const UInt8*>(text), CFIndex(std::strlen(text)),
                                 encoding, false);
}

CFIndex CFStringGetLength(CFStringRef string) {
  if (!string) Crash("CFStringGetLength called with NULL");
  return string->utf16Length;
}

CFIndex CFStringGetMaximumSizeForEncoding(CFIndex length, CFStringEncoding encoding) {
  if (length < 0) return kCFNotFound;
  // One UTF-16 unit needs at most three UTF-8 bytes; a surrogate pair (two units) needs four.
  CFIndex perUnit = encoding == kCFStringEncodingUTF8 ? 3 : 1;
  // Divides the limit instead of multiplying first, because the product could overflow. The result
  // leaves out the terminator: 3 units give 9 for UTF-8, so a buffer needs 10.
  if (length > std::numeric_limits<CFIndex>::max() / perUnit) return kCFNotFound;
  return length * perUnit;
}

Boolean CFStringGetCString(CFStringRef string, char* buffer, CFIndex bufferSize, CFStringEncoding encoding) {
  if (!string) Crash("CFStringGetCString called with NULL");
  if (!buffer || bufferSize <= 0) return false;
  if (encoding == kCFStringEncodingASCII) {
    for (unsigned char c : string->utf8) {
      if (c >= 0x80) return false;
    }
  } else if (encoding != kCFStringEncodingUTF8) {
    return false;
  }
  // Equal sizes fail too, since the terminator needs one more byte. The buffer is untouched when
  // this returns false.
  if (string->utf8.size() >= std::size_t(bufferSize)) return false;
  std::memcpy(buffer, string->utf8.data(), string->utf8.size());
  buffer[string->utf8.size()] = '\0';
  return true;
}

CFIndex CFTestLiveObjects(void) {
  return gLiveObjects.load(std::memory_order_relaxed);
}

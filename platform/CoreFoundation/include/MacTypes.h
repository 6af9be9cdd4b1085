// The basic scalar types of the system headers.
#pragma once

#include <cstdint>

typedef std::uint8_t UInt8;
typedef std::int8_t SInt8;
typedef std::uint16_t UInt16;
typedef std::int16_t SInt16;
typedef std::uint32_t UInt32;
typedef std::int32_t SInt32;
typedef std::uint64_t UInt64;
typedef std::int64_t SInt64;
typedef float Float32;
typedef double Float64;
typedef unsigned char Boolean;
typedef SInt32 OSStatus;
typedef UInt32 FourCharCode;
typedef FourCharCode OSType;

enum { noErr = 0 };

// The value of a four-character literal such as 'dev#': the first character in the high byte.
constexpr FourCharCode FourCharCodeFromString(const char (&text)[5]) {
  return (FourCharCode(UInt8(text[0])) << 24) | (FourCharCode(UInt8(text[1])) << 16) |
         (FourCharCode(UInt8(text[2])) << 8) | FourCharCode(UInt8(text[3]));
}

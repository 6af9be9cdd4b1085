/*
 * Implements the value objects: strings, numbers, null, arrays, dictionaries, data, file URLs and
 * the error types. Objects are made through factories that return shared pointers, and collections
 * hold their members by such pointers. Bad input is answered in two ways: the string factories
 * return null, while collection inserts and fileURLWithPath throw NSException. Dictionaries keep a
 * plain list of pairs and compare string keys by their text.
 */
#include <cerrno>
#include <cmath>
#include <stdexcept>
#include <unistd.h>

#include "Foundation/Foundation.h"

const char* const NSCocoaErrorDomain = "NSCocoaErrorDomain";
const char* const NSFileHandleOperationException = "NSFileHandleOperationException";

std::shared_ptr<const NSString> NSString::stringWithUTF8String(const char* text) {
  if (text == nullptr) return nullptr;
  return std::make_shared<const NSString>(text);
}

namespace {

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
bool IsValidUTF8(const unsigned char* p, size_t length) {
  size_t i = 0;
  while (i < length) {
    const unsigned char c = p[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t extra = 0;
    uint32_t min = 0;
    uint32_t code = 0;
    // The lead byte fixes the number of continuation bytes, the smallest code point that needs
    // this length, and the first payload bits.
    if ((c & 0xE0) == 0xC0) {
      extra = 1, min = 0x80, code = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      extra = 2, min = 0x800, code = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      extra = 3, min = 0x10000, code = c & 0x07;
    } else {
      // Lone continuation bytes such as 0x80, and 0xF8 to 0xFF, end here.
      return false;
    }
    // The lead byte counts too: E2 82 has 2 bytes left and extra is 2, so the sequence is cut
    // short.
    if (length - i <= extra) return false;
    for (size_t k = 1; k <= extra; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
      code = (code << 6) | (p[i + k] & 0x3F);
    }
    // C0 AF decodes to 0x2F, below the 0x80 minimum, so it is overlong. ED A0 80 decodes to
    // 0xD800, a surrogate.
    if (code < min || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return false;
    i += extra + 1;
  }
  return true;
}

}  // namespace

std::shared_ptr<const NSString> NSString::initWithBytes(const void* bytes, NSUInteger length,
                                                        NSStringEncoding encoding) {
  // A null pointer is accepted only with length 0, which gives an empty string.
  if (encoding != NSUTF8StringEncoding || (bytes == nullptr && length != 0)) return nullptr;
  const auto* p = static_cast<const unsigned char*>(bytes);
  if (!IsValidUTF8(p, length)) return nullptr;
  // The explicit length keeps embedded zero bytes.
  return std::make_shared<const NSString>(std::string(reinterpret_cast<const char*>(p), length));
}

std::shared_ptr<const NSNumber> NSNumber::numberWithInteger(int64_t value) {
  return std::make_shared<const NSNumber>(value);
}
std::shared_ptr<const NSNumber> NSNumber::numberWithDouble(double value) {
  return std::make_shared<const NSNumber>(value);
}
std::shared_ptr<const NSNumber> NSNumber::numberWithFloat(float value) {
  // Widening is exact, so 0.1f is held as about 0.100000001490116, not as 0.1.
  return std::make_shared<const NSNumber>(static_cast<double>(value));
}
std::shared_ptr<const NSNumber> NSNumber::numberWithBool(bool value) {
  return std::make_shared<const NSNumber>(value);
}
std::shared_ptr<const NSNumber> NSNumber::numberWithUnsignedInteger(NSUInteger value) {
  return std::make_shared<const NSNumber>(value);
}

// Reports the kind the number was made with, whatever its value: an integer 0 gives q, a double 0
// gives d.
const char* NSNumber::objCType() const {
  if (isBool()) return "c";
  if (isInteger()) return "q";
  if (isUnsignedInteger()) return "Q";
  return "d";
}

NSUInteger NSNumber::unsignedIntegerValue() const {
  if (auto u = std::get_if<uint64_t>(&value_)) return *u;
  // Signed values wrap, so -1 becomes UINT64_MAX. Doubles follow the limits of integerValue, so
  // 1e19 gives 0.
  return static_cast<NSUInteger>(integerValue());
}

double NSNumber::doubleValue() const {
  return std::visit([](auto v) { return static_cast<double>(v); }, value_);
}
int64_t NSNumber::integerValue() const {
  // Casting a double that does not fit int64_t is undefined, so the bound sits just under 2^63,
  // about 9.223e18. Values that pass are cut toward zero: -2.7 gives -2.
  if (auto d = std::get_if<double>(&value_)) {
    // Out-of-range and NaN values have no integer; Foundation's answer there is unspecified.
    if (!std::isfinite(*d) || std::fabs(*d) >= 9.2e18) return 0;
    return static_cast<int64_t>(*d);
  }
  return std::visit([](auto v) { return static_cast<int64_t>(v); }, value_);
}
// The second test is for doubles whose integer value is 0, such as 0.5; NaN also counts as true.
bool NSNumber::boolValue() const { return integerValue() != 0 || doubleValue() != 0.0; }

std::shared_ptr<const NSNull> NSNull::null() {
  static const auto instance = std::make_shared<const NSNull>();
  return instance;
}

std::shared_ptr<const NSArray> NSArray::arrayWithArray(std::vector<NSObjectRef> objects) {
  return std::make_shared<const NSArray>(std::move(objects));
}

std::shared_ptr<NSMutableArray> NSMutableArray::array() { return std::make_shared<NSMutableArray>(); }

void NSMutableArray::addObject(NSObjectRef object) {
  // Collections cannot hold nil in Foundation.
  if (!object) throw NSException("NSInvalidArgumentException", "attempt to insert nil object");
  objects_.push_back(std::move(object));
}

// Scans the pairs in order and skips keys that are not strings. An absent key gives null.
NSObjectRef NSDictionary::objectForKey(const std::string& key) const {
  for (const auto& [k, v] : entries_) {
    auto s = std::dynamic_pointer_cast<const NSString>(k);
    if (s && s->string() == key) return v;
  }
  return nullptr;
}

std::shared_ptr<NSMutableDictionary> NSMutableDictionary::dictionary() {
  return std::make_shared<NSMutableDictionary>();
}

void NSMutableDictionary::setObject(NSObjectRef object, NSObjectRef key) {
  if (!object || !key) throw NSException("NSInvalidArgumentException", "attempt to insert nil object or key");
  auto name = std::dynamic_pointer_cast<const NSString>(key);
  for (auto& entry : entries_) {
    auto s = std::dynamic_pointer_cast<const NSString>(entry.first);
    // Keys match by identity or, when both are strings, by text. A match keeps its old key object
    // and its place: setting a, b, then a again leaves a first with the new value.
    if (entry.first == key || (name && s && s->string() == name->string())) {
      entry.second = std::move(object);
      return;
    }
  }
  entries_.emplace_back(std::move(key), std::move(object));
}

void NSMutableDictionary::setObject(NSObjectRef object, const std::string& key) {
  setObject(std::move(object), std::make_shared<const NSString>(key));
}

std::shared_ptr<const NSData> NSData::dataWithBytes(const void* bytes, size_t length) {
  auto p = static_cast<const uint8_t*>(bytes);
  // Copies the bytes, so the caller's buffer may go away afterwards.
  return std::make_shared<const NSData>(std::vector<uint8_t>(p, p + length));
}

std::shared_ptr<const NSURL> NSURL::fileURLWithPath(const std::string& path) {
  if (path.empty()) throw NSException("NSInvalidArgumentException", "fileURLWithPath: empty path");
  if (path.front() == '/') return std::make_shared<const NSURL>(path);
  std::string cwd;
  std::vector<char> buffer(4096);
  // ERANGE means the buffer is too small, so it doubles from 4096 until the path fits; other
  // errors are final.
  while (getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) throw NSException("NSInternalInconsistencyException", "no current directory");
    buffer.resize(buffer.size() * 2);
  }
  cwd = buffer.data();
  // At the root directory the path already ends in a slash, and adding one would give //name. The
  // joined path is not normalised, so .. parts stay in it.
  if (cwd.back() != '/') cwd += '/';
  return std::make_shared<const NSURL>(cwd + path);
}

NSError::NSError(std::string domain, int64_t code, std::string description)
    : domain_(std::move(domain)), code_(code), description_(std::move(description)) {}

CocoaError::CocoaError(Code code, std::string description) : code_(code), description_(std::move(description)) {}

NSException::NSException(std::string name, std::string reason) : name_(std::move(name)), reason_(std::move(reason)) {}

// Foundation stand-in: the few Foundation classes the components use, as C++ classes with the
// framework's names. Objects are shared and immutable once built, like Foundation's value
// classes; methods that Swift imports as throwing throw the error instead of filling an
// NSError** out-parameter.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

typedef int64_t NSInteger;
typedef uint64_t NSUInteger;
typedef double NSTimeInterval;

class NSObject {
 public:
  virtual ~NSObject() = default;
};
using NSObjectRef = std::shared_ptr<const NSObject>;

typedef NSUInteger NSStringEncoding;
enum : NSStringEncoding {
  NSUTF8StringEncoding = 4,
};

class NSString : public NSObject {
 public:
  explicit NSString(std::string utf8) : utf8_(std::move(utf8)) {}
  static std::shared_ptr<const NSString> stringWithUTF8String(const char* text);
  // alloc + initWithBytes:length:encoding: over exactly `length` bytes, zero bytes included; nil
  // when the bytes are not valid in the encoding or the encoding is not one this stand-in knows.
  static std::shared_ptr<const NSString> initWithBytes(const void* bytes, NSUInteger length,
                                                       NSStringEncoding encoding);
  const char* UTF8String() const { return utf8_.c_str(); }
  const std::string& string() const { return utf8_; }

 private:
  std::string utf8_;
};

class NSNumber : public NSObject {
 public:
  static std::shared_ptr<const NSNumber> numberWithInteger(int64_t value);
  static std::shared_ptr<const NSNumber> numberWithDouble(double value);
  static std::shared_ptr<const NSNumber> numberWithFloat(float value);
  static std::shared_ptr<const NSNumber> numberWithBool(bool value);
  static std::shared_ptr<const NSNumber> numberWithUnsignedInteger(NSUInteger value);
  double doubleValue() const;
  int64_t integerValue() const;
  NSUInteger unsignedIntegerValue() const;
  bool boolValue() const;
  bool isBool() const { return std::holds_alternative<bool>(value_); }
  bool isInteger() const { return std::holds_alternative<int64_t>(value_); }
  bool isUnsignedInteger() const { return std::holds_alternative<uint64_t>(value_); }
  // The kind the number was made with, as the framework's type encoding: "d" double, "q" signed
  // integer, "Q" unsigned integer, "c" Boolean.
  const char* objCType() const;

  explicit NSNumber(std::variant<int64_t, double, bool, uint64_t> value) : value_(value) {}

 private:
  std::variant<int64_t, double, bool, uint64_t> value_;
};

class NSNull : public NSObject {
 public:
  static std::shared_ptr<const NSNull> null();
};

class NSArray : public NSObject {
 public:
  NSArray() = default;
  explicit NSArray(std::vector<NSObjectRef> objects) : objects_(std::move(objects)) {}
  static std::shared_ptr<const NSArray> arrayWithArray(std::vector<NSObjectRef> objects);
  size_t count() const { return objects_.size(); }
  const NSObjectRef& objectAtIndex(size_t index) const { return objects_.at(index); }
  const std::vector<NSObjectRef>& objects() const { return objects_; }

 protected:
  std::vector<NSObjectRef> objects_;
};

class NSMutableArray : public NSArray {
 public:
  static std::shared_ptr<NSMutableArray> array();
  void addObject(NSObjectRef object);
};

// Keys keep their insertion order; setting an existing key replaces its value in place.
class NSDictionary : public NSObject {
 public:
  size_t count() const { return entries_.size(); }
  NSObjectRef objectForKey(const std::string& key) const;
  const std::vector<std::pair<NSObjectRef, NSObjectRef>>& entries() const { return entries_; }

 protected:
  std::vector<std::pair<NSObjectRef, NSObjectRef>> entries_;
};

class NSMutableDictionary : public NSDictionary {
 public:
  static std::shared_ptr<NSMutableDictionary> dictionary();

  void setObject(NSObjectRef object, NSObjectRef key);
  void setObject(NSObjectRef object, const std::string& key);
};

class NSData : public NSObject {
 public:
  explicit NSData(std::vector<uint8_t> bytes) : bytes_(std::move(bytes)) {}
  static std::shared_ptr<const NSData> dataWithBytes(const void* bytes, size_t length);
  const uint8_t* bytes() const { return bytes_.data(); }
  size_t length() const { return bytes_.size(); }

 private:
  std::vector<uint8_t> bytes_;
};

class NSURL : public NSObject {
 public:
  // Relative paths are taken from the current directory, as the framework does.
  static std::shared_ptr<const NSURL> fileURLWithPath(const std::string& path);
  const std::string& path() const { return path_; }
  bool isFileURL() const { return true; }

  explicit NSURL(std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// Errors. The program reports the dynamic type name of what was thrown, so each error family is a
// type of its own.
class NSError : public std::exception {
 public:
  NSError(std::string domain, int64_t code, std::string description);
  const std::string& domain() const { return domain_; }
  int64_t code() const { return code_; }
  const std::string& localizedDescription() const { return description_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  std::string domain_;
  int64_t code_;
  std::string description_;
};

extern const char* const NSCocoaErrorDomain;

// Swift's bridged form of errors in NSCocoaErrorDomain.
class CocoaError : public std::exception {
 public:
  enum Code : int64_t {
    fileNoSuchFile = 4,
    fileReadUnknown = 256,
    fileReadNoPermission = 257,
    fileReadNoSuchFile = 260,
    fileReadCorruptFile = 259,
    propertyListWriteInvalid = 3852,
  };
  CocoaError(Code code, std::string description);
  Code code() const { return code_; }
  const char* what() const noexcept override { return description_.c_str(); }

 private:
  Code code_;
  std::string description_;
};

// An Objective-C exception: raised for programming errors and failed file-handle operations.
class NSException : public std::exception {
 public:
  NSException(std::string name, std::string reason);
  const std::string& name() const { return name_; }
  const std::string& reason() const { return reason_; }
  const char* what() const noexcept override { return reason_.c_str(); }

 private:
  std::string name_;
  std::string reason_;
};

extern const char* const NSFileHandleOperationException;

class NSFileHandle {
 public:
  static std::shared_ptr<NSFileHandle> fileHandleWithStandardOutput();
  static std::shared_ptr<NSFileHandle> fileHandleWithStandardError();
  // Writes all of the data; raises NSFileHandleOperationException when the descriptor fails.
  void writeData(const NSData& data);

  explicit NSFileHandle(int descriptor) : descriptor_(descriptor) {}

 private:
  int descriptor_;
};

typedef uint64_t NSJSONWritingOptions;
enum : NSJSONWritingOptions {
  NSJSONWritingPrettyPrinted = 1u << 0,
  NSJSONWritingSortedKeys = 1u << 1,
  NSJSONWritingWithoutEscapingSlashes = 1u << 3,
};

class NSJSONSerialization {
 public:
  // Top level must be an array or a dictionary; leaves are NSString, NSNumber (finite) and NSNull;
  // dictionary keys are strings.
  static bool isValidJSONObject(const NSObjectRef& object);
  // Throws NSError (NSCocoaErrorDomain, propertyListWriteInvalid) when the object is not valid.
  static std::shared_ptr<const NSData> dataWithJSONObject(const NSObjectRef& object,
                                                          NSJSONWritingOptions options);
};

// The main thread is the one that runs the main dispatch queue (see dispatch.h): the process's
// first thread, or the stand-in thread that serves the main queue.
class NSThread {
 public:
  static bool isMainThread();
};

struct NSOperatingSystemVersion {
  int64_t majorVersion;
  int64_t minorVersion;
  int64_t patchVersion;
};

class NSProcessInfo {
 public:
  static NSProcessInfo& processInfo();
  NSOperatingSystemVersion operatingSystemVersion() const;
  bool isOperatingSystemAtLeastVersion(NSOperatingSystemVersion version) const;
};

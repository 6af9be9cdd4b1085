/*
 * Turns a tree of Foundation objects into JSON text in two passes. The first pass walks the tree
 * and checks types, keys, numbers and depth; the second appends text to one string without
 * checking again. The writer has no way to report an error, so it must run only on a tree that has
 * passed the first walk.
 */
#include <algorithm>
#include <charconv>
#include <cmath>

#include "Foundation/Foundation.h"

namespace {

bool validLeafOrContainer(const NSObjectRef& object, int depth) {
  // The root is at depth 0, so an object at depth 512 passes and one at 513 fails. The limit also
  // bounds the recursion of write, and ends the walk when a container holds itself.
  if (!object || depth > 512) return false;
  if (dynamic_cast<const NSString*>(object.get()) || dynamic_cast<const NSNull*>(object.get())) return true;
  // JSON has no form for infinity or NaN, which to_chars would write as words.
  if (auto n = dynamic_cast<const NSNumber*>(object.get())) return std::isfinite(n->doubleValue());
  if (auto a = dynamic_cast<const NSArray*>(object.get())) {
    for (const auto& o : a->objects())
      if (!validLeafOrContainer(o, depth + 1)) return false;
    return true;
  }
  if (auto d = dynamic_cast<const NSDictionary*>(object.get())) {
    for (const auto& [k, v] : d->entries())
      if (!dynamic_cast<const NSString*>(k.get()) || !validLeafOrContainer(v, depth + 1)) return false;
    return true;
  }
  return false;
}

void writeString(std::string& out, const std::string& s, bool escapeSlashes) {
  static const char hex[] = "0123456789abcdef";
  out += '"';
  // The byte must be unsigned: as a signed char, UTF-8 bytes from 0x80 up would be negative and
  // pass the c < 0x20 test.
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '/':
        if (escapeSlashes) out += "\\/";
        else out += '/';
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out += hex[c >> 4];
          out += hex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void writeNumber(std::string& out, const NSNumber& n) {
  if (n.isBool()) {
    out += n.boolValue() ? "true" : "false";
    return;
  }
  char buffer[40];
  // Without a precision, to_chars gives the shortest text that reads back as the same double, and
  // ignores the locale. A double 1.0 comes out as 1. It adds no terminator, hence the append up to
  // r.ptr.
  std::to_chars_result r = n.isInteger()           ? std::to_chars(buffer, buffer + sizeof buffer, n.integerValue())
                           : n.isUnsignedInteger() ? std::to_chars(buffer, buffer + sizeof buffer, n.unsignedIntegerValue())
                                                   : std::to_chars(buffer, buffer + sizeof buffer, n.doubleValue());
  out.append(buffer, r.ptr);
}

void write(std::string& out, const NSObjectRef& object, NSJSONWritingOptions options, int indent) {
  bool pretty = options & NSJSONWritingPrettyPrinted;
  bool escapeSlashes = !(options & NSJSONWritingWithoutEscapingSlashes);
  auto newline = [&](int level) {
    if (!pretty) return;
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  const NSObject* o = object.get();
  if (auto s = dynamic_cast<const NSString*>(o)) {
    writeString(out, s->string(), escapeSlashes);
  } else if (dynamic_cast<const NSNull*>(o)) {
    out += "null";
  } else if (auto n = dynamic_cast<const NSNumber*>(o)) {
    writeNumber(out, *n);
  } else if (auto a = dynamic_cast<const NSArray*>(o)) {
    out += '[';
    bool first = true;
    for (const auto& item : a->objects()) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      write(out, item, options, indent + 1);
    }
    // An empty container skips this and stays [] even when pretty printing.
    if (!first) newline(indent);
    out += ']';
  } else if (auto d = dynamic_cast<const NSDictionary*>(o)) {
    std::vector<const std::pair<NSObjectRef, NSObjectRef>*> entries;
    for (const auto& e : d->entries()) entries.push_back(&e);
    if (options & NSJSONWritingSortedKeys) {
      // Sorts pointers, so the dictionary keeps its own order. Keys compare byte by byte, which
      // puts "B" before "a". The unchecked casts rely on the validator having refused non-string
      // keys.
      std::stable_sort(entries.begin(), entries.end(), [](auto* a, auto* b) {
        return static_cast<const NSString&>(*a->first).string() < static_cast<const NSString&>(*b->first).string();
      });
    }
    out += '{';
    bool first = true;
    for (auto* e : entries) {
      if (!first) out += ',';
      first = false;
      newline(indent + 1);
      writeString(out, static_cast<const NSString&>(*e->first).string(), escapeSlashes);
      out += pretty ? " : " : ":";
      write(out, e->second, options, indent + 1);
    }
    if (!first) newline(indent);
    out += '}';
  }
}

}  // namespace

bool NSJSONSerialization::isValidJSONObject(const NSObjectRef& object) {
  // A bare string, number or null is refused as the root, though each is accepted inside a
  // container.
  if (!dynamic_cast<const NSArray*>(object.get()) && !dynamic_cast<const NSDictionary*>(object.get())) return false;
  return validLeafOrContainer(object, 0);
}

std::shared_ptr<const NSData> NSJSONSerialization::dataWithJSONObject(const NSObjectRef& object,
                                                                       NSJSONWritingOptions options) {
  if (!isValidJSONObject(object)) {
    throw NSError(NSCocoaErrorDomain, CocoaError::propertyListWriteInvalid,
                  "Invalid object for JSON serialisation (non-finite number, non-string key or unsupported type)");
  }
  std::string out;
  write(out, object, options, 0);
  return NSData::dataWithBytes(out.data(), out.size());
}

// AppKit stand-in: NSImage as far as artwork needs it, decoded with stb_image.
#pragma once

#include <memory>
#include <string>

#include "Foundation/Foundation.h"

typedef double CGFloat;
struct CGSize {
  CGFloat width;
  CGFloat height;
};
typedef CGSize NSSize;
struct CGPoint {
  CGFloat x;
  CGFloat y;
};
struct CGRect {
  CGPoint origin;
  CGSize size;
};

class NSImage : public NSObject {
 public:
  // alloc + initWithContentsOfFile:. The file is read and decoded at once; nil when it is missing,
  // not a regular file, empty, truncated, not an image, or too large to be artwork. Never throws.
  static std::shared_ptr<const NSImage> initWithContentsOfFile(const std::shared_ptr<const NSString>& path);

  // Points, which for a decoded bitmap are its pixels.
  NSSize size() const { return size_; }

  // Not in AppKit: the file the image was read from, for stand-ins that publish it by path.
  const std::string& sourcePathForStandIn() const { return path_; }

  NSImage(NSSize size, std::string path) : size_(size), path_(std::move(path)) {}

 private:
  NSSize size_;
  std::string path_;
};

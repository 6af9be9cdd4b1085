/*
 * Checks string creation, measuring, copying out and lifetime through the public calls. Strings
 * that are created are released again in the same test, and the last test follows the live-object
 * count through that cycle.
 */
#include <CoreFoundation/CoreFoundation.h>
#include <CoreFoundation/TestControl.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

TEST(CFString, LengthCountsUtf16Units) {
  struct Case {
    const char* text;
    CFIndex units;
  } cases[] = {{"", 0}, {"abc", 3}, {"Kopfhörer", 9}, {"€", 1}, {"🎵", 2}, {"a🎵b", 4}};
  for (const Case& c : cases) {
    CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, c.text, kCFStringEncodingUTF8);
    ASSERT_NE(string, nullptr) << c.text;
    EXPECT_EQ(CFStringGetLength(string), c.units) << c.text;
    CFRelease(string);
  }
}

TEST(CFString, RejectsBytesThatAreNotUtf8) {
  // In order: a byte that is never a lead, a cut-off sequence, an overlong slash, the surrogate
  // D800, a point above U+10FFFF, and a continuation byte without a lead.
  const std::vector<std::string> bad = {"\xff", "\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "a\x80"};
  for (const std::string& bytes : bad) {
    EXPECT_EQ(CFStringCreateWithBytes(kCFAllocatorDefault, reinterpret_cast<const UInt8*>(bytes.data()),
                                      CFIndex(bytes.size()), kCFStringEncodingUTF8, false),
              nullptr);
  }
  EXPECT_EQ(CFStringCreateWithCString(kCFAllocatorDefault, "é", kCFStringEncodingASCII), nullptr);
}

TEST(CFString, GetCStringNeedsRoomForTheTerminator) {
  CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, "a🎵", kCFStringEncodingUTF8);
  const CFIndex maximum = CFStringGetMaximumSizeForEncoding(CFStringGetLength(string), kCFStringEncodingUTF8);
  EXPECT_GE(maximum, 5);
  char buffer[16];
  // The text is 1 + 4 bytes, so 5 leaves no room for the terminator and 6 is the smallest size
  // that works.
  EXPECT_FALSE(CFStringGetCString(string, buffer, 5, kCFStringEncodingUTF8));
  ASSERT_TRUE(CFStringGetCString(string, buffer, 6, kCFStringEncodingUTF8));
  EXPECT_STREQ(buffer, "a🎵");
  EXPECT_FALSE(CFStringGetCString(string, buffer, sizeof buffer, kCFStringEncodingASCII));
  EXPECT_EQ(CFStringGetMaximumSizeForEncoding(-1, kCFStringEncodingUTF8), kCFNotFound);
  CFRelease(string);
}

TEST(CFString, TheLastReleaseDestroys) {
  // Compared as a difference, so objects alive elsewhere do not matter.
  const CFIndex before = CFTestLiveObjects();
  CFStringRef string = CFStringCreateWithCString(kCFAllocatorDefault, "x", kCFStringEncodingUTF8);
  EXPECT_EQ(CFTestLiveObjects(), before + 1);
  EXPECT_EQ(CFRetain(string), string);
  EXPECT_EQ(CFGetRetainCount(string), 2);
  CFRelease(string);
  EXPECT_EQ(CFTestLiveObjects(), before + 1);
  CFRelease(string);
  EXPECT_EQ(CFTestLiveObjects(), before);
}

}  // namespace

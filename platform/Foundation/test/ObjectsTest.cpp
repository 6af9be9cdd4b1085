/*
 * Checks the string, number and thread classes at their edges. The UTF-8 tests run tables of byte
 * sequences through initWithBytes, one that must survive unchanged and one that must give null.
 * The others check number kinds and what counts as the main thread.
 */
#include <dispatch/dispatch.h>
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "Foundation/Foundation.h"

namespace {

TEST(NSStringBytes, KeepsExactlyTheBytesOfValidUTF8) {
  // The string with a zero byte passes its length, 4 + 1 + 4 = 9, because a plain literal would
  // stop at the zero.
  const std::string cases[] = {
      "", "plain", std::string("zero\0byte", 9), "\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x8E\xB7",
      "\xEF\xBF\xBD", "\xF4\x8F\xBF\xBF",
  };
  for (const std::string& bytes : cases) {
    auto text = NSString::initWithBytes(bytes.data(), bytes.size(), NSUTF8StringEncoding);
    ASSERT_NE(text, nullptr) << bytes;
    EXPECT_EQ(text->string(), bytes);
  }
}

TEST(NSStringBytes, IsNilForBytesThatAreNotUTF8) {
  const std::string cases[] = {
      "\xC3",              // cut short
      "\xE2\x82",          // cut short
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong "/"
      "\xED\xA0\x80",      // a surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\x80",              // a lone continuation byte
      "\xFF",
  };
  for (const std::string& bytes : cases) {
    EXPECT_EQ(NSString::initWithBytes(bytes.data(), bytes.size(), NSUTF8StringEncoding), nullptr) << bytes;
  }
  EXPECT_EQ(NSString::initWithBytes("abc", 3, 1), nullptr) << "an encoding the stand-in does not know";
}

TEST(NSNumberKinds, KeepDoubleSignedUnsignedAndBooleanApart) {
  EXPECT_STREQ(NSNumber::numberWithDouble(0)->objCType(), "d");
  EXPECT_STREQ(NSNumber::numberWithInteger(0)->objCType(), "q");
  EXPECT_STREQ(NSNumber::numberWithUnsignedInteger(1)->objCType(), "Q");
  EXPECT_STREQ(NSNumber::numberWithBool(true)->objCType(), "c");
  // UINT64_MAX does not fit a signed integer, so it shows that unsigned values keep their own
  // storage.
  EXPECT_EQ(NSNumber::numberWithUnsignedInteger(UINT64_MAX)->unsignedIntegerValue(), UINT64_MAX);
  EXPECT_EQ(NSNumber::numberWithUnsignedInteger(7)->doubleValue(), 7.0);
  EXPECT_EQ(NSNumber::numberWithInteger(-3)->integerValue(), -3);
}

TEST(NSThreadMain, IsTheFirstThreadOrTheOneServingTheMainQueue) {
  EXPECT_TRUE(NSThread::isMainThread());
  // Both flags start at the value that fails, so a block that never ran cannot pass.
  bool onOther = true;
  bool onMainQueue = false;
  // The join comes before the checks, so the flags are not read while the other thread may write
  // them.
  std::thread([&] {
    onOther = NSThread::isMainThread();
    dispatch_sync(dispatch_get_main_queue(), [&] { onMainQueue = NSThread::isMainThread(); });
  }).join();
  EXPECT_FALSE(onOther);
  EXPECT_TRUE(onMainQueue);
}

}  // namespace

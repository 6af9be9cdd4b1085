/*
 * Pins the input rules and record conversions at their edges: which addresses, paths and ranges
 * are accepted, how timeouts are clamped, and how times, share types and directory entries turn
 * into the values handed out. Several limits are tested on both sides, so shifting one by a single
 * step fails a test.
 */
#include "rules.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "operations.hpp"

namespace vantrel::smb_addon {
namespace {

// An address holds 1 to 1024 characters, both ends included.
TEST(CheckAddress, Length) {
  EXPECT_FALSE(check_address(""));
  EXPECT_TRUE(check_address("a"));
  EXPECT_TRUE(check_address(std::string(1024, 'a')));
  EXPECT_FALSE(check_address(std::string(1025, 'a')));
}

TEST(CheckPath, Table) {
  struct Case {
    std::string path;
    bool ok;
  };
  // Only a whole component equal to `..` is refused, so `a/..` fails while `a/..b` and `...` pass.
  // The NUL case gives its length explicitly, since the string would otherwise end at `a`.
  const std::vector<Case> cases = {
      {"", true},
      {"a/b/c.mp3", true},
      {std::string(4096, 'x'), true},
      {std::string(4097, 'x'), false},
      {std::string("a\0b", 3), false},
      {"..", false},
      {"a/..", false},
      {"../a", false},
      {"a/../b", false},
      {"a/./b", true},
      {"/a", true},
      {"a//b", true},
      {"a/", true},
      {"..\\a\\..", true},  // backslashes are not separators here
      {"...", true},
      {".hidden", true},
      {"a/...", true},
      {"a/..b", true},
  };
  // The message is cut to 40 characters so that a failing 4096-character path stays readable.
  for (const auto& c : cases) EXPECT_EQ(check_path(c.path), c.ok) << c.path.substr(0, 40);
}

TEST(CheckRange, Table) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double offset;
    uint32_t length;
    bool ok;
  };
  // The offset limit of 9e15 lies below 2^53, so whole offsets up to it are exact in a double; the
  // next double, 9e15 + 1, is refused. Fractions such as 10.9 are accepted, and the length limit
  // is 16 MiB inclusive.
  const std::vector<Case> cases = {
      {0, 0, true},
      {-0.0, 10, true},
      {-1, 10, false},
      {inf, 10, false},
      {-inf, 10, false},
      {nan, 10, false},
      {9e15, 10, true},
      {std::nextafter(9e15, inf), 10, false},
      {10.9, 16777216, true},
      {0, 16777217, false},
      {0, 0xFFFFFFFFu, false},  // what -1 becomes under the unsigned conversion
  };
  for (const auto& c : cases) EXPECT_EQ(check_range(c.offset, c.length), c.ok) << c.offset << " " << c.length;
}

// Only an absent value gives the 10000 ms default. An explicit 0 is a real value and is raised to
// the 1000 ms minimum.
TEST(EffectiveTimeout, DefaultAndClamp) {
  using ms = std::chrono::milliseconds;
  EXPECT_EQ(effective_timeout(std::nullopt), ms(10000));
  EXPECT_EQ(effective_timeout(0u), ms(1000));
  EXPECT_EQ(effective_timeout(500u), ms(1000));
  EXPECT_EQ(effective_timeout(999u), ms(1000));
  EXPECT_EQ(effective_timeout(1000u), ms(1000));
  EXPECT_EQ(effective_timeout(45000u), ms(45000));
  EXPECT_EQ(effective_timeout(120000u), ms(120000));
  EXPECT_EQ(effective_timeout(120001u), ms(120000));
  EXPECT_EQ(effective_timeout(0xFFFFFFFFu), ms(120000));
}

// Input counts 100 ns units, so 10000 of them make one millisecond. Partial milliseconds are
// dropped, and times before the Unix epoch become 0.
TEST(FiletimeToMs, Table) {
  EXPECT_EQ(filetime_to_ms(0), 0);
  EXPECT_EQ(filetime_to_ms(unix_epoch_filetime - 1), 0);
  EXPECT_EQ(filetime_to_ms(unix_epoch_filetime), 0);
  EXPECT_EQ(filetime_to_ms(unix_epoch_filetime + 9999), 0);
  EXPECT_EQ(filetime_to_ms(unix_epoch_filetime + 10000), 1);
  // 2021-01-01 00:00:00.123 UTC
  EXPECT_EQ(filetime_to_ms(unix_epoch_filetime + 16094592001230000ull), 1609459200123.0);
}

// A disk share has zero low type bits and a clear 0x80000000 bit; 0x40000000 does not affect the
// answer.
TEST(ShareIsDisk, Table) {
  EXPECT_TRUE(share_is_disk(0));
  EXPECT_FALSE(share_is_disk(0x80000000u));
  EXPECT_FALSE(share_is_disk(1));
  EXPECT_FALSE(share_is_disk(3));
  EXPECT_FALSE(share_is_disk(0x80000003u));
  EXPECT_TRUE(share_is_disk(0x40000000u));
}

TEST(StatName, AfterLastSlash) {
  EXPECT_EQ(stat_name("a/b/c.txt"), "c.txt");
  EXPECT_EQ(stat_name("c.txt"), "c.txt");
  EXPECT_EQ(stat_name("a/b/"), "");
  EXPECT_EQ(stat_name(""), "");
}

TEST(EntryRecords, DropsOnlyDotAndDotDot) {
  std::vector<smb::DirEntry> entries(6);
  entries[0].name = ".";
  entries[1].name = "..";
  entries[2].name = "...";
  entries[3].name = ".x";
  // The standard file attributes 0x2 and 0x10 mean hidden and directory; 0x400 below is a reparse
  // point, reported as a link.
  entries[3].attributes = 0x2 | 0x10;
  entries[4].name = "link";
  entries[4].attributes = 0x400;
  entries[4].end_of_file = 1000;
  entries[4].last_write_time = unix_epoch_filetime + 20000;
  entries[5].name = "zz";
  auto out = entry_records(entries);
  // Order is kept, so after the two dropped entries `out[i]` comes from `entries[i + 2]`.
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(out[0].name, "...");
  EXPECT_EQ(out[1].name, ".x");
  EXPECT_TRUE(out[1].folder);
  EXPECT_TRUE(out[1].hidden);
  EXPECT_FALSE(out[1].link);
  EXPECT_TRUE(out[2].link);
  EXPECT_FALSE(out[2].folder);
  EXPECT_EQ(out[2].size, 1000);
  EXPECT_EQ(out[2].modified_ms, 2);
  EXPECT_EQ(out[3].name, "zz");
  EXPECT_TRUE(entry_records({entries[0], entries[1]}).empty());
}

TEST(ShareRecord, KeepsNameAndComment) {
  auto r = share_record(smb::ShareInfo{"IPC$", 0x80000003u, "IPC Service"});
  EXPECT_EQ(r.name, "IPC$");
  EXPECT_FALSE(r.disk);
  EXPECT_EQ(r.comment, "IPC Service");
}

}  // namespace
}  // namespace vantrel::smb_addon

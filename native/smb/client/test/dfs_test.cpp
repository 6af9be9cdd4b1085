// DFS: the referral codec, target parsing and the referral cache offline; then following links
// of a Samba DFS root: listing, item queries and reads through links on this server, and the
// refusals (a link to another host, a link whose targets all fail, a link that loops); and what
// was reached through a link when the connection drops.
#include <filesystem>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "client_impl.hpp"
#include "dfs.hpp"
#include "test/fixtures/relay/relay_fixture.hpp"
#include "test/fixtures/samba/samba_fixture.hpp"
#include "wire/bytes.hpp"
#include "wire/dfs_referral.hpp"

namespace vantrel::smb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// --- codec -----------------------------------------------------------------------------------

std::vector<uint8_t> utf16z(std::string_view s) {
  // Gives a string the way the wire holds it: UTF-16LE followed by a two-byte NUL. The tests use
  // it both to build messages and to state what an encoded name must look like.
  auto v = wire::utf8_to_utf16le(s);
  v.push_back(0);
  v.push_back(0);
  return v;
}

// One entry for referral_response to write. The version decides which fields reach the message:
// version 1 carries only the flags and the target, so ttl and dfs_path are dropped there, while
// later versions carry all of them.
struct EntrySpec {
  uint16_t version;
  uint16_t flags = 0;
  uint32_t ttl = 0;
  std::string dfs_path;
  std::string target;
};

// A referral response laid out as servers send it: entries first, their strings after all of them.
std::vector<uint8_t> referral_response(uint16_t consumed, const std::vector<EntrySpec>& specs) {
  // Built in two passes, since an entry stores offsets to strings whose place isn't known until
  // every entry is written. The header takes 8 bytes (consumed, entry count, flags), so the first
  // entry starts at byte 8; RefusesMalformedAnswers relies on that.
  std::vector<uint8_t> out;
  wire::WireWriter w(out);
  w.u16(consumed);
  w.u16(static_cast<uint16_t>(specs.size()));
  w.u32(wire::dfs_header::StorageServers);
  struct Fixup {
    std::size_t entry_at, path_field, addr_field;
    // Points into the caller's vector, which isn't changed and outlives the fixups.
    const EntrySpec* spec;
  };
  std::vector<Fixup> fixups;
  for (const auto& s : specs) {
    // The entry's start must be kept: its size and both of its string offsets are counted from
    // here, not from the start of the message.
    std::size_t at = w.pos();
    w.u16(s.version);
    std::size_t size_field = w.pos();
    // Placeholder for the entry size, patched once the entry's end is known.
    w.u16(0);
    w.u16(0);  // ServerType: link targets
    w.u16(s.flags);
    // Version 1 has no offsets: the target sits inside the entry and counts towards its size. For
    // "\one\share" that is 8 fixed bytes plus 22 for ten characters and the NUL, 30 in all. It
    // needs no fixup, hence the continue.
    if (s.version == 1) {
      w.bytes(utf16z(s.target));
      w.patch_u16(size_field, static_cast<uint16_t>(w.pos() - at));
      continue;
    }
    if (s.version == 2) w.u32(0);  // Proximity
    w.u32(s.ttl);
    // Must be taken before the three 16-bit offsets below are written. The first is the DFS path,
    // the middle one (the alternate path) stays 0, and the third, 4 bytes on, is the target.
    Fixup f{at, w.pos(), w.pos() + 4, &s};
    w.u16(0);
    w.u16(0);
    w.u16(0);
    if (s.version >= 3) w.zeros(16);  // ServiceSiteGuid
    // From version 2 the size covers the fixed part alone, as the strings follow all the entries:
    // 22 bytes for version 2, 34 for versions 3 and 4.
    w.patch_u16(size_field, static_cast<uint16_t>(w.pos() - at));
    fixups.push_back(f);
  }
  // Second pass: each string's offset is patched just before the string is appended, while the
  // write position is still its start. With a single version 3 entry the path begins at byte 42,
  // and 42 - 8 gives an offset of 34.
  for (const auto& f : fixups) {
    w.patch_u16(f.path_field, static_cast<uint16_t>(w.pos() - f.entry_at));
    w.bytes(utf16z(f.spec->dfs_path));
    w.patch_u16(f.addr_field, static_cast<uint16_t>(w.pos() - f.entry_at));
    w.bytes(utf16z(f.spec->target));
  }
  return out;
}

TEST(DfsReferralCodec, RequestIsLevelAndNulTerminatedName) {
  auto req = wire::encode_dfs_referral_request("\\srv\\dfs\\é");
  // The level comes first, as a little-endian 16-bit 4. The expected name goes through the wire
  // code's own UTF-16 conversion, so this test pins the layout of the request rather than the
  // conversion.
  std::vector<uint8_t> want = {4, 0};
  auto name = utf16z("\\srv\\dfs\\é");
  want.insert(want.end(), name.begin(), name.end());
  EXPECT_EQ(req, want);
}

TEST(DfsReferralCodec, ReadsEveryVersionInOrder) {
  // Five entries go in and four come out: the name list entry is dropped, so the version 4 entry
  // is found at index 3. The consumed count of 40 isn't derived from the strings; it only has to
  // come back unchanged.
  auto msg = referral_response(
      40, {
              {1, 0, 0, "", "\\one\\share"},
              {2, 0, 300, "\\srv\\dfs\\link", "\\two\\share\\sub"},
              {3, 0, 600, "\\srv\\dfs\\link", "\\three\\share"},
              {3, wire::kDfsNameListReferral, 600, "\\domain", "\\dc"},  // names, not targets: skipped
              {4, 0x0004, 900, "\\srv\\dfs\\link", "\\four\\share"},
          });
  auto r = wire::decode_dfs_referral_response(msg);
  EXPECT_EQ(r.path_consumed, 40);
  EXPECT_EQ(r.header_flags, wire::dfs_header::StorageServers);
  // An ASSERT, because the lines below index up to entries[3].
  ASSERT_EQ(r.entries.size(), 4u);
  EXPECT_EQ(r.entries[0].version, 1);
  EXPECT_EQ(r.entries[0].target, "\\one\\share");
  // Version 1 has no field for a time to live, so it reads as zero.
  EXPECT_EQ(r.entries[0].ttl_seconds, 0u);
  EXPECT_EQ(r.entries[1].target, "\\two\\share\\sub");
  EXPECT_EQ(r.entries[1].dfs_path, "\\srv\\dfs\\link");
  EXPECT_EQ(r.entries[1].ttl_seconds, 300u);
  EXPECT_EQ(r.entries[2].target, "\\three\\share");
  EXPECT_EQ(r.entries[3].version, 4);
  EXPECT_EQ(r.entries[3].target, "\\four\\share");
  EXPECT_EQ(r.entries[3].ttl_seconds, 900u);
}

TEST(DfsReferralCodec, RefusesMalformedAnswers) {
  // One version 3 entry, 74 bytes in all: 8 of header, 34 of entry, 14 for the path and 18 for the
  // target.
  auto good = referral_response(10, {{3, 0, 60, "\\s\\d\\l", "\\t\\share"}});
  struct Case {
    const char* what;
    std::function<void(std::vector<uint8_t>&)> spoil;
  };
  // Each case damages one thing at a fixed byte: the entry count is at 2, the version at 8, the
  // entry size at 10 and the path offset at 20. The offsets hold only for a single version 3
  // entry. 0xFFFF and 0x7FFF both lie far past the 74 bytes, and cutting the last two bytes takes
  // the NUL off the target.
  const Case cases[] = {
      {"short header", [](auto& m) { m.resize(6); }},
      {"more entries than sent", [](auto& m) { m[2] = 2; }},
      {"entry size below its fixed part", [](auto& m) { m[10] = 4; m[11] = 0; }},
      {"entry size past the end", [](auto& m) { m[10] = 0xFF; m[11] = 0xFF; }},
      {"unknown version", [](auto& m) { m[8] = 9; }},
      {"string offset past the end", [](auto& m) { m[20] = 0xFF; m[21] = 0x7F; }},
      {"unterminated string", [](auto& m) { m.resize(m.size() - 2); }},
  };
  // Without this, a decoder that refused everything would pass all the cases below.
  ASSERT_NO_THROW(wire::decode_dfs_referral_response(good));
  for (const auto& c : cases) {
    // A fresh copy for each case, so that damage doesn't add up.
    auto m = good;
    c.spoil(m);
    try {
      wire::decode_dfs_referral_response(m);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.error_class(), ErrorClass::InvalidData) << c.what;
    }
  }
}

TEST(DfsTargets, ParsesServerShareAndPath) {
  struct Case {
    const char* unc;
    std::optional<DfsTarget> want;
  };
  // One or two leading backslashes are accepted and a trailing one is dropped. A missing share
  // gives no target, and neither does an empty server name, as in the case with three backslashes
  // in front.
  const Case cases[] = {
      {"\\srv\\share", DfsTarget{"srv", "share", ""}},
      {"\\\\srv\\share\\", DfsTarget{"srv", "share", ""}},
      {"\\srv\\share\\a\\b", DfsTarget{"srv", "share", "a\\b"}},
      {"\\srv", std::nullopt},
      {"\\srv\\", std::nullopt},
      {"\\\\\\share", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = parse_dfs_target(c.unc);
    // Presence is compared first, since a case that expects nothing has no fields to compare.
    ASSERT_EQ(got.has_value(), c.want.has_value()) << c.unc;
    if (!got) continue;
    EXPECT_EQ(got->server, c.want->server) << c.unc;
    EXPECT_EQ(got->share, c.want->share) << c.unc;
    EXPECT_EQ(got->path, c.want->path) << c.unc;
  }
  // Host names match without regard to case or a trailing dot, but only as a whole. Two empty
  // names don't match, so an absent name can't pass for this server.
  EXPECT_TRUE(same_host_name("FileServer.example.", "fileserver.EXAMPLE"));
  EXPECT_FALSE(same_host_name("fileserver", "fileserver2"));
  EXPECT_FALSE(same_host_name("", ""));
}

TEST(DfsCache, LongestLivePrefixWithinItsTimeToLive) {
  DfsReferralCache cache;
  // Every insert and lookup is given its time, so expiry is tested by adding to t0 instead of
  // waiting.
  auto t0 = DfsReferralCache::Clock::now();
  cache.insert({"\\srv\\dfs\\link", {"\\a\\x"}}, 300s, t0);
  cache.insert({"\\srv\\dfs\\link\\deeper", {"\\b\\y"}, true}, 60s, t0);
  cache.insert({"\\srv\\dfs\\nocache", {"\\c\\z"}}, 0s, t0);  // a zero time to live keeps nothing

  // Both the link and the deeper entry cover this path and both are alive at 10 s; the longer one
  // must win. Matching ignores case, yet the covered path comes back as it was inserted.
  auto hit = cache.lookup("\\SRV\\dfs\\Link\\Deeper\\file", t0 + 10s);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->covered, "\\srv\\dfs\\link\\deeper");
  EXPECT_EQ(hit->targets, std::vector<std::string>{"\\b\\y"});
  EXPECT_TRUE(hit->root);
  // whole components only: "linkage" is not under "link"
  EXPECT_FALSE(cache.lookup("\\srv\\dfs\\linkage\\f", t0 + 10s));
  EXPECT_FALSE(cache.lookup("\\srv\\dfs\\nocache\\f", t0 + 10s));
  // the deeper entry runs out first, the link's stays
  hit = cache.lookup("\\srv\\dfs\\link\\deeper\\file", t0 + 61s);
  // At 61 s the deeper entry's 60 s are over, so the lookup falls back to the shorter prefix,
  // which lives for 300 s, rather than missing.
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->covered, "\\srv\\dfs\\link");
  EXPECT_FALSE(hit->root);
  EXPECT_FALSE(cache.lookup("\\srv\\dfs\\link\\file", t0 + 301s));
  cache.forget("\\srv\\dfs\\LINK");
  EXPECT_FALSE(cache.lookup("\\srv\\dfs\\link\\file", t0 + 10s));
}

// --- against a Samba DFS root ----------------------------------------------------------------

class DfsTest : public ClientTest {
 protected:
  // Started on first use and shared by all the tests of this fixture, so a test that changes
  // something in its shares must put it back.
  static test::SambaServer& srv() {
    static test::SambaServer s("dfs");
    return s;
  }

  std::shared_ptr<Client> connect(std::string address = srv().address()) {
    // Only the address differs from the shared configuration, which lets a test go through a relay
    // or use a host name.
    ClientConfig c = config(srv());
    c.address = std::move(address);
    return ClientTest::connect(std::move(c));
  }

  // Drops the "." and ".." entries and sorts the rest, so that listings can be compared whatever
  // order the server sends them in.
  static std::vector<std::string> names(const std::vector<DirEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries)
      if (e.name != "." && e.name != "..") out.push_back(e.name);
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST_F(DfsTest, ListsStatsAndReadsThroughLinksOnThisServer) {
  auto client = connect();
  auto dfs = run(client->connect_tree("dfs"));
  auto media = run(client->connect_tree("media"));

  // the root itself lists its own file and its links
  auto root = names(run(dfs->list("")));
  // Only presence is checked, because the root holds further links that other tests use.
  for (const char* n : {"root.txt", "samelink", "deeplink", "elsewhere"})
    EXPECT_NE(std::find(root.begin(), root.end(), n), root.end()) << n;
  EXPECT_EQ(run(dfs->stat("root.txt")).end_of_file, 5u);

  // a link lists as its target; a link to a folder inside a share lists that folder
  EXPECT_EQ(names(run(dfs->list("samelink"))), names(run(media->list(""))));
  EXPECT_EQ(names(run(dfs->list("samelink/nested/a"))), std::vector<std::string>{"b"});
  EXPECT_EQ(names(run(dfs->list("deeplink"))), std::vector<std::string>{"b"});
  EXPECT_EQ(names(run(dfs->list("fallback"))), names(run(media->list(""))));  // its first target is missing

  // Queries through a link must describe the item at the target: the file's own size here, and a
  // directory for the link "deeplink" itself.
  auto info = run(dfs->stat("samelink/small.bin"));
  EXPECT_EQ(info.end_of_file, 1000u);
  EXPECT_FALSE(info.directory);
  EXPECT_EQ(run(dfs->stat("deeplink/b/deep.txt")).end_of_file, 5u);
  EXPECT_TRUE(run(dfs->stat("deeplink")).directory);

  // Reads the same file through a plain link and through one whose first target fails. One read
  // call must fill all 4 MiB, and the comparison by position would show any piece that landed in
  // the wrong place.
  for (const char* path : {"samelink/medium.bin", "fallback/medium.bin"}) {
    auto f = run(dfs->open_read(path));
    ASSERT_EQ(f->size(), 4u * 1024 * 1024) << path;
    std::vector<std::byte> buf(f->size());
    ASSERT_EQ(run(f->read(0, buf)), buf.size()) << path;
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), medium_byte(i)) << path << " @" << i;
    run(f->close());
  }
  auto small = run(dfs->open_read("samelink/small.bin"));
  // Larger than the file on purpose: the read must stop at the end and report 1000 bytes. The
  // later read from offset 10 gives 990 for the same reason.
  std::vector<std::byte> buf(2000);
  ASSERT_EQ(run(small->read(0, buf)), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(uint8_t(buf[i]), small_byte(i));
  // the file outlives the tree handle it was opened from
  dfs.reset();
  ASSERT_EQ(run(small->read(10, buf)), 990u);
  run(small->close());
  run(client->close());
}

TEST_F(DfsTest, ReferralIsCachedForItsTimeToLive) {
  auto client = connect();
  auto dfs = run(client->connect_tree("dfs"));
  // The cache is reached through the implementation class, as the test must see that the entry is
  // there before it moves the link.
  auto& impl = static_cast<ClientImpl&>(*client);
  EXPECT_EQ(run(dfs->stat("samelink/small.bin")).end_of_file, 1000u);
  ASSERT_TRUE(impl.dfs_cache().lookup("\\127.0.0.1\\dfs\\samelink\\small.bin"));
  // while the referral lives, the client goes straight to its target: moving the link on the
  // server changes nothing for this session, and a fresh session sees the move
  fs::path link = fs::path(srv().share_dir("dfs")) / "samelink";
  // Samba keeps a DFS link as a symlink whose text names the target. Creating one fails if the
  // name exists, so the old link is removed first.
  fs::remove(link);
  fs::create_symlink("msdfs:127.0.0.2\\media", link);
  EXPECT_EQ(run(dfs->stat("samelink/small.bin")).end_of_file, 1000u);
  auto fresh = connect();
  auto fresh_dfs = run(fresh->connect_tree("dfs"));
  // The error is kept rather than checked at once: the link has to be restored before an ASSERT
  // can leave the test, or later tests on the shared server would find it pointing elsewhere.
  auto e = failure([&] { run(fresh_dfs->stat("samelink/small.bin")); });
  fs::remove(link);
  fs::create_symlink("msdfs:127.0.0.1\\media", link);
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_class(), ErrorClass::DfsOtherServer) << e->what();
}

TEST_F(DfsTest, RefusesWhatItCannotFollow) {
  auto client = connect();
  auto dfs = run(client->connect_tree("dfs"));
  struct Case {
    const char* path;
    ErrorClass cls;
    std::string text;
  };
  // The texts are compared in full. They name the path the caller asked for, with backslashes and
  // the server and share in front, not the target the client was sent to.
  const Case cases[] = {
      {"elsewhere/small.bin", ErrorClass::DfsOtherServer,
       "the DFS referral for \\\\127.0.0.1\\dfs\\elsewhere\\small.bin points at 127.0.0.2, not 127.0.0.1, and "
       "signing in there isn't allowed"},
      {"elsewhere", ErrorClass::DfsOtherServer,
       "the DFS referral for \\\\127.0.0.1\\dfs\\elsewhere points at 127.0.0.2, not 127.0.0.1, and signing in "
       "there isn't allowed"},
      {"broken/small.bin", ErrorClass::DfsLinkUnreachable,
       "the DFS link behind \\\\127.0.0.1\\dfs\\broken\\small.bin has 1 target(s), none reachable"},
      {"loop/small.bin", ErrorClass::DfsHopLimit,
       "DFS path \\\\127.0.0.1\\dfs\\loop\\small.bin was still being referred elsewhere after 8 hops"},
      {"notargets/small.bin", ErrorClass::DfsReferralRequired,
       "DFS referral required for path: \\\\127.0.0.1\\dfs\\notargets\\small.bin"},
  };
  for (const auto& c : cases) {
    // An ASSERT inside a lambda returns from the lambda only, so one operation that fails to throw
    // doesn't stop the remaining operations and cases.
    auto check = [&](const char* op, const std::optional<Error>& e) {
      ASSERT_TRUE(e) << op << " " << c.path;
      EXPECT_EQ(e->error_class(), c.cls) << op << " " << c.path << ": " << e->what();
      EXPECT_EQ(std::string(e->what()), c.text) << op;
    };
    // Item query, open and listing must all refuse a path with the same class and the same text.
    check("stat", failure([&] { run(dfs->stat(c.path)); }));
    check("open", failure([&] { run(dfs->open_read(c.path)); }));
    check("list", failure([&] { run(dfs->list(c.path)); }));
  }
  // a missing item behind a good link is the target's own answer
  auto e = failure([&] { run(dfs->stat("samelink/no-such-file")); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_class(), ErrorClass::Protocol);
  EXPECT_EQ(std::string(e->what()), "Protocol error: STATUS_OBJECT_NAME_NOT_FOUND during Create");
  // the session stays usable after every refusal
  EXPECT_EQ(run(dfs->stat("samelink/small.bin")).end_of_file, 1000u);
}

TEST_F(DfsTest, NamespaceReferredAsAWholeIsFollowed) {
  auto client = connect();
  auto media = run(client->connect_tree("media"));
  // the server refuses a tree connect to "moved" and refers the whole namespace to media
  auto moved = run(client->connect_tree("moved"));
  EXPECT_EQ(names(run(moved->list(""))), names(run(media->list(""))));
  EXPECT_EQ(names(run(moved->list("nested/a"))), std::vector<std::string>{"b"});
  EXPECT_EQ(run(moved->stat("small.bin")).end_of_file, 1000u);
  auto f = run(moved->open_read("medium.bin"));
  std::vector<std::byte> buf(4096);
  // Reading from the middle of the file shows that the offset is kept: byte i of the buffer must
  // be byte 100000 + i of the file.
  ASSERT_EQ(run(f->read(100000, buf)), buf.size());
  for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), medium_byte(100000 + i)) << i;
  run(f->close());

  struct Case {
    const char* share;
    ErrorClass cls;
    std::string text;
  };
  const Case cases[] = {
      {"gone", ErrorClass::DfsNamespaceUnreachable,
       "DFS namespace \\\\127.0.0.1\\gone\\small.bin resolved to 1 target(s), none reachable"},
      {"away", ErrorClass::DfsOtherServer,
       "the DFS referral for \\\\127.0.0.1\\away\\small.bin points at 127.0.0.2, not 127.0.0.1, and signing in "
       "there isn't allowed"},
  };
  for (const auto& c : cases) {
    // Connecting the tree must succeed even for these two shares; the failure comes with the first
    // path used on it. That is why this call stands outside the one that catches the error.
    auto tree = run(client->connect_tree(c.share));
    auto e = failure([&] { run(tree->stat("small.bin")); });
    ASSERT_TRUE(e) << c.share;
    EXPECT_EQ(e->error_class(), c.cls) << c.share << ": " << e->what();
    EXPECT_EQ(std::string(e->what()), c.text);
  }
  // a share that is neither there nor referred fails as the tree connect said
  auto e = failure([&] { run(client->connect_tree("no-such-share")); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()), "Protocol error: STATUS_BAD_NETWORK_NAME during TreeConnect");
  run(client->close());
}

TEST_F(DfsTest, WhatALinkLedToComesBackAfterACut) {
  // Declared before the client, so it is destroyed after it. All the client's traffic passes
  // through here, which lets the test drop the connection at a chosen point.
  test::Relay relay(srv().address());
  auto client = std::static_pointer_cast<ClientImpl>(connect(relay.address()));
  auto dfs = run(client->connect_tree("dfs"));
  auto file = run(dfs->open_read("samelink/medium.bin"));
  std::vector<std::byte> buf(file->size());
  // Shows the open works before the cut, so a later failure can only come from the recovery.
  ASSERT_EQ(run(file->read(0, std::span(buf).first(1000))), 1000u);

  // the open lives on the link target's share, which the recovery must carry over with it
  relay.cut();
  // The same file handle is used without reopening, and the read must return the whole file as if
  // nothing had happened.
  ASSERT_EQ(run(file->read(0, buf)), buf.size());
  for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), medium_byte(i)) << i;
  // The generation counts connections: 2 after the first cut, 3 after the second. The relay's own
  // count confirms that the recovery took a single new connection.
  EXPECT_EQ(client->link()->generation, 2u);
  EXPECT_EQ(relay.accepted(), 2);

  // a cached referral and one asked anew over the new connection's IPC$ both lead on
  relay.cut();
  // The referral for "samelink" was fetched by the open above, while "deeplink" hasn't been used
  // in this test yet, so the two calls take the two different ways.
  EXPECT_EQ(run(dfs->stat("samelink/small.bin")).end_of_file, 1000u);
  EXPECT_EQ(names(run(dfs->list("deeplink"))), std::vector<std::string>{"b"});
  EXPECT_EQ(client->link()->generation, 3u);
  run(file->close());
  run(client->close());
}

TEST_F(DfsTest, CloseKeptDisconnectsWhatLinksLedToForGood) {
  test::Relay relay(srv().address());
  auto client = std::static_pointer_cast<ClientImpl>(connect(relay.address()));
  auto dfs = run(client->connect_tree("dfs"));
  auto file = run(dfs->open_read("samelink/small.bin"));
  std::vector<std::byte> buf(10);
  ASSERT_EQ(run(file->read(0, buf)), 10u);

  // Drops the trees the client connected on its own to follow links, and with them the files
  // opened there. The tree the caller connected stays: "dfs" is used again below.
  run(client->close_kept());
  EXPECT_TRUE(client->link()->helper_trees.empty());
  EXPECT_FALSE(file->usable());
  // the server answers as for a file on a share the caller disconnected
  auto e = failure([&] { run(file->read(0, buf)); });
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()), "Protocol error: STATUS_NETWORK_NAME_DELETED during Read");

  // a recovery leaves the disconnected link target alone; a new path through the link connects it anew
  relay.cut();
  // This call is what brings the connection back after the cut. It goes to a file in the root
  // itself, so it gives no reason to connect a link target.
  EXPECT_EQ(run(dfs->stat("root.txt")).end_of_file, 5u);
  EXPECT_EQ(client->link()->generation, 2u);
  EXPECT_TRUE(client->link()->helper_trees.empty());
  // The old handle stays dead even though the next line reaches the same file again by its path.
  EXPECT_TRUE(failure([&] { run(file->read(0, buf)); }));
  EXPECT_EQ(run(dfs->stat("samelink/small.bin")).end_of_file, 1000u);
  run(client->close());
}

TEST_F(DfsTest, ServerNamedByNameIsTheSameAsByAddress) {
  // signed in through "localhost": the referral's 127.0.0.1 is the address connected to
  auto client = connect("localhost:" + std::to_string(srv().port()));
  auto dfs = run(client->connect_tree("dfs"));
  EXPECT_EQ(run(dfs->stat("samelink/small.bin")).end_of_file, 1000u);
  auto e = failure([&] { run(dfs->stat("elsewhere/small.bin")); });
  ASSERT_TRUE(e);
  // The message keeps the name the caller connected with, "localhost", and doesn't replace it with
  // the address.
  EXPECT_EQ(std::string(e->what()),
            "the DFS referral for \\\\localhost\\dfs\\elsewhere\\small.bin points at 127.0.0.2, not localhost, and "
            "signing in there isn't allowed");
}

}  // namespace
}  // namespace vantrel::smb

// The client against a real Samba server: sign-in on every profile and dialect, listing, item
// queries, reads, and a server that dies under a read.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "client_impl.hpp"
#include "test/fixtures/relay/relay_fixture.hpp"
#include "test/fixtures/samba/samba_fixture.hpp"
#include "vantrel/smb/client.hpp"
#include "wire/header.hpp"

namespace vantrel::smb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One server per profile, shared by the tests that only read from it.
test::SambaServer& server(const std::string& profile) {
  // The map is a function-local static, so a server starts when a test first asks for its profile
  // and stays up until the process exits. Files a test leaves in a share are therefore seen by
  // later tests on that profile. There is no lock: the calls come from the test thread, not from
  // coroutines on the pool.
  static std::map<std::string, std::unique_ptr<test::SambaServer>> servers;
  // An unknown profile gets a null entry here, which the next line fills. If the server's
  // constructor throws, the entry stays null and a later call tries again.
  auto& s = servers[profile];
  if (!s) s = std::make_unique<test::SambaServer>(profile);
  return *s;
}

// 4194304 bytes. It must equal the length of the fixture's medium.bin, since the expected counts
// of reads near the end are worked out from it.
constexpr uint64_t kMediumSize = 4 * 1024 * 1024;

class SmbTest : public ClientTest {
 public:
  // The returned buffer keeps the requested length even after a short read, so callers must look
  // at `*got`: the bytes past it are still the zeros the vector began with. `*got` is not written
  // when the read throws.
  std::vector<std::byte> read(File& f, uint64_t offset, std::size_t length, std::size_t* got) {
    std::vector<std::byte> buf(length);
    *got = run(f.read(offset, buf));
    return buf;
  }
};

// The text is compared whole, so rewording a message in the client breaks the tests that quote it.
// ASSERT_TRUE returns from this helper alone, so a caller that goes on to use `e` must check it
// again.
void expect_error(const std::optional<Error>& e, ErrorClass cls, const std::string& text) {
  ASSERT_TRUE(e.has_value()) << "expected: " << text;
  EXPECT_EQ(e->error_class(), cls) << e->what();
  EXPECT_EQ(std::string(e->what()), text);
}

// --- sign-in ---------------------------------------------------------------------------------

struct ProfileCase {
  const char* profile;
  uint16_t dialect;
  // What SessionInfo::signing must say once signed in with default options.
  bool signing;
};

// WithParamInterface rather than TestWithParam, because SmbTest already brings in ::testing::Test
// and a second copy of that base would be ambiguous.
class SignIn : public SmbTest, public ::testing::WithParamInterface<ProfileCase> {};

TEST_P(SignIn, ListsAndReadsWithTheRightUser) {
  auto& srv = server(GetParam().profile);
  auto client = connect(config(srv));
  // The dialect can be had through the Client interface, but info() needs the implementation. The
  // cast is unchecked and relies on connect_with making a ClientImpl.
  auto impl = std::static_pointer_cast<ClientImpl>(client);
  EXPECT_EQ(client->dialect(), GetParam().dialect);
  EXPECT_EQ(impl->info().signing, GetParam().signing);
  // This holds for the "guest" profile too: a known user with the right password must get a
  // session of their own there, not the guest one.
  EXPECT_FALSE(impl->info().guest);
  auto tree = run(client->connect_tree(srv.share("media")));
  auto entries = run(tree->list(""));
  std::set<std::string> names;
  for (auto& e : entries) names.insert(e.name);
  EXPECT_TRUE(names.count("small.bin"));
  EXPECT_TRUE(names.count("nested"));
  auto f = run(tree->open_read("small.bin"));
  std::size_t got = 0;
  auto data = read(*f, 0, 1000, &got);
  ASSERT_EQ(got, 1000u);
  // The pattern repeats after 251 bytes, which is no power of two, so data shifted by a round
  // amount shows up: byte 256 must be 5, not 0.
  for (std::size_t i = 0; i < got; ++i) ASSERT_EQ(uint8_t(data[i]), small_byte(i)) << i;
  // Closed from the inside out, the file before its tree and the tree before the session, so that
  // both calls still have a live connection to go over.
  run(f->close());
  run(tree->disconnect());
  run(client->close());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SignIn,
                         ::testing::Values(ProfileCase{"default", wire::dialect::Smb311, true},
                                           ProfileCase{"signing", wire::dialect::Smb311, true},
                                           ProfileCase{"smb2", wire::dialect::Smb202, true},
                                           ProfileCase{"guest", wire::dialect::Smb311, true}),
                         [](const auto& info) { return std::string(info.param.profile); });

// Each dialect the client speaks, plain and signed (HMAC-SHA256 on 2.x, AES-CMAC on 3.0/3.0.2,
// the negotiated algorithm on 3.1.1); 3.0 and 3.0.2 also run validate-negotiate on tree connect.
class Dialects : public SmbTest, public ::testing::WithParamInterface<std::tuple<uint16_t, bool>> {};

TEST_P(Dialects, NegotiatesSignsAndReads) {
  auto [dialect, sign] = GetParam();
  auto& srv = server("default");
  ClientOptions o;
  // Offering a single dialect leaves the server no other choice, so the session runs on exactly
  // the one under test.
  o.dialects = {dialect};
  o.require_signing = sign;
  auto client = connect(config(srv), o);
  auto impl = std::static_pointer_cast<ClientImpl>(client);
  EXPECT_EQ(client->dialect(), dialect);
  // Signing must follow the option in both directions. The same server gives a signed session
  // under default options in SignIn, so the plain half shows that the option really turns it off.
  EXPECT_EQ(impl->info().signing, sign);
  auto tree = run(client->connect_tree(srv.share("media")));
  auto f = run(tree->open_read("medium.bin"));
  EXPECT_EQ(f->size(), kMediumSize);
  std::size_t got = 0;
  // The range ends at 12345 + 3145728 = 3158073, well inside the file, so a full count is due.
  auto data = read(*f, 12345, 3 * 1024 * 1024, &got);
  ASSERT_EQ(got, 3u * 1024 * 1024);
  // A sample of 768 bytes instead of three million. 4099 is 4096 + 3, so successive samples move 3
  // bytes along within a 4 KiB page and don't keep hitting the same spot.
  for (std::size_t i = 0; i < got; i += 4099) ASSERT_EQ(uint8_t(data[i]), medium_byte(12345 + i)) << i;
  auto entries = run(tree->list("nested/a/b"));
  // ".", ".." and deep.txt.
  EXPECT_EQ(entries.size(), 3u);
  run(client->close());
}

INSTANTIATE_TEST_SUITE_P(All, Dialects,
                         ::testing::Combine(::testing::Values(wire::dialect::Smb202, wire::dialect::Smb210,
                                                              wire::dialect::Smb300, wire::dialect::Smb302,
                                                              wire::dialect::Smb311),
                                            ::testing::Bool()),
                         [](const auto& info) {
                           // gtest accepts letters, digits and underscores in a test name. The
                           // dialect is printed in hex, as it is usually written: 0x0311 with
                           // signing gives "311_signed".
                           char name[32];
                           std::snprintf(name, sizeof name, "%x_%s", std::get<0>(info.param),
                                         std::get<1>(info.param) ? "signed" : "plain");
                           return std::string(name);
                         });

// The "guest" profile is tried as well, because there a wrong password for a known user must still
// fail the sign-in and not turn into a guest session. GuestOfferedToNamedUserIsRefused covers the
// user that server doesn't know.
TEST_F(SmbTest, WrongPasswordIsLogonFailure) {
  for (const char* profile : {"default", "guest"}) {
    auto c = config(server(profile));
    // Appending to the real password makes it wrong whatever the fixture chose.
    c.password += "-wrong";
    auto e = failure([&] { connect(c); });
    expect_error(e, ErrorClass::Protocol, "Protocol error: STATUS_LOGON_FAILURE during SessionSetup");
    // expect_error returns to this point even when there was no Error, so `e` may be empty here.
    if (e) {
      EXPECT_EQ(e->nt_status(), 0xC000006Du);
    }
  }
}

// The server accepts this sign-in, as a guest. It is the client that must turn it down, since the
// caller would otherwise work under another identity than the one asked for.
TEST_F(SmbTest, GuestOfferedToNamedUserIsRefused) {
  auto c = config(server("guest"));
  c.username = "nobody-like-this";
  c.password = "whatever";
  expect_error(failure([&] { connect(c); }), ErrorClass::GuestRefused,
               "the server offered a guest session instead of signing in as nobody-like-this. Check the username "
               "and password: a Samba server set to `map to guest = bad user` answers a wrong password this way. "
               "To sign in as guest, leave the username empty or use `Guest`");
}

TEST_F(SmbTest, GuestWhenAskedFor) {
  auto c = config(server("guest"));
  c.username = "Guest";
  c.password = "";
  auto client = connect(c);
  EXPECT_TRUE(std::static_pointer_cast<ClientImpl>(client)->info().guest);
  // a guest has no key to sign with, and its calls still work
  EXPECT_FALSE(std::static_pointer_cast<ClientImpl>(client)->info().signing);
  // The tree is a temporary of this expression. It lives until the outer run() has waited for the
  // listing, so the coroutine doesn't outlive the object it works on.
  EXPECT_FALSE(run(run(client->connect_tree("media"))->list("")).empty());
}

TEST_F(SmbTest, AnonymousWhenTheUserIsEmpty) {
  auto& srv = server("default");
  auto c = config(srv);
  c.username = "";
  c.password = "";
  auto client = connect(c);
  EXPECT_TRUE(std::static_pointer_cast<ClientImpl>(client)->info().anonymous);
  EXPECT_FALSE(std::static_pointer_cast<ClientImpl>(client)->info().signing);
  // An anonymous session is tried on IPC$ alone; nothing here says that it may enter a file share.
  EXPECT_NO_THROW(run(client->connect_tree("IPC$")));
}

// --- sealing ---------------------------------------------------------------------------------

// Lists and reads byte-exact through a sealed session; the read is split over several pipelined
// READs at an odd offset, so sealed payloads land in the caller's buffer one after another.
void expect_lists_and_reads(SmbTest& t, Client& client, const std::string& share) {
  // A free function can call run() because the fixture's members are public. A failed ASSERT
  // leaves this function early, with the file and tree not closed explicitly, and the calling test
  // carries on.
  auto tree = t.run(client.connect_tree(share));
  auto entries = t.run(tree->list("nested/a/b"));
  EXPECT_EQ(entries.size(), 3u);
  auto f = t.run(tree->open_read("medium.bin"));
  // 3145745 bytes from offset 4093 end at 3149838, inside the file, so the read must fill the
  // buffer.
  std::vector<std::byte> buf(3 * 1024 * 1024 + 17);
  ASSERT_EQ(t.run(f->read(4093, buf)), buf.size());
  // Checks the bytes one by one rather than sampling them: a sealed payload placed a few bytes
  // off, or a gap where two READs meet, must not slip through.
  for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), medium_byte(4093 + i)) << i;
  // past the end: a short sealed answer, then STATUS_END_OF_FILE
  std::vector<std::byte> tail(1 << 20);
  // 1 MiB is asked for with 1000 bytes left. The end of the file must come back as a short count,
  // not as an Error.
  ASSERT_EQ(t.run(f->read(kMediumSize - 1000, tail)), 1000u);
  for (std::size_t i = 0; i < 1000; ++i) ASSERT_EQ(uint8_t(tail[i]), medium_byte(kMediumSize - 1000 + i)) << i;
  t.run(f->close());
  t.run(tree->disconnect());
}

struct CipherCase {
  const char* profile;
  std::vector<uint16_t> dialects;
  // The cipher that must be agreed, given what the profile's server accepts and the dialects
  // offered.
  crypto::Cipher expected;
};

class Sealing : public SmbTest, public ::testing::WithParamInterface<CipherCase> {};

TEST_P(Sealing, EachCipherListsAndReadsByteExact) {
  auto& srv = server(GetParam().profile);
  ClientOptions o;
  o.dialects = GetParam().dialects;
  auto client = connect(config(srv), o);
  auto impl = std::static_pointer_cast<ClientImpl>(client);
  // An ASSERT, because the next line dereferences the optional.
  ASSERT_TRUE(impl->info().cipher);
  EXPECT_EQ(*impl->info().cipher, GetParam().expected);
  EXPECT_TRUE(impl->info().sealed);
  expect_lists_and_reads(*this, *client, srv.share("media"));
  EXPECT_EQ(run(client->list_shares()).empty(), false);
  run(client->close());
}

// Taken from a default ClientOptions, so these cases follow the client's own dialect list when it
// changes.
const std::vector<uint16_t> kAllDialects = ClientOptions{}.dialects;

INSTANTIATE_TEST_SUITE_P(
    Ciphers, Sealing,
    ::testing::Values(CipherCase{"aes-128-gcm", kAllDialects, crypto::Cipher::Aes128Gcm},
                      CipherCase{"aes-128-ccm", kAllDialects, crypto::Cipher::Aes128Ccm},
                      CipherCase{"aes-256-gcm", kAllDialects, crypto::Cipher::Aes256Gcm},
                      CipherCase{"aes-256-ccm", kAllDialects, crypto::Cipher::Aes256Ccm},
                      // our preference when the server takes any: GCM
                      CipherCase{"encrypted", kAllDialects, crypto::Cipher::Aes128Gcm},
                      // 3.0 and 3.0.2 know AES-128-CCM only
                      CipherCase{"encrypted", {wire::dialect::Smb300}, crypto::Cipher::Aes128Ccm},
                      CipherCase{"encrypted", {wire::dialect::Smb302}, crypto::Cipher::Aes128Ccm}),
    [](const auto& info) {
      // The index keeps names unique, since "encrypted" occurs three times, and the dashes go
      // because gtest doesn't allow them: the first case becomes aes_128_gcm_0, the fifth
      // encrypted_4.
      std::string name = std::string(info.param.profile) + "_" + std::to_string(info.index);
      std::replace(name.begin(), name.end(), '-', '_');
      return name;
    });

TEST_F(SmbTest, FlippedByteInASealedAnswerIsRefused) {
  auto& srv = server("aes-128-gcm");
  test::Relay relay(srv.address());
  auto c = config(srv);
  // The relay sits between client and server so that it can alter bytes on the way. The share is
  // still named by the server's own fixture.
  c.address = relay.address();
  auto client = connect(c);
  auto tree = run(client->connect_tree(srv.share("media")));
  auto f = run(tree->open_read("medium.bin"));
  struct Case {
    const char* what;
    // The transform header is 52 bytes long, with its tag in bytes 4 to 19. So 10 falls inside the
    // tag, and 52 + 20 lands 20 bytes into the encrypted SMB2 header behind it.
    int offset;  // from the start of the answer's transform header
  };
  for (const Case cs : {Case{"payload", -1}, Case{"tag", 10}, Case{"sealed SMB2 header", 52 + 20}}) {
    SCOPED_TRACE(cs.what);
    // Armed after the tree connect and the open, right before the read, so that the flip meets the
    // read's answer and not an earlier one.
    relay.flip_next(cs.offset);
    // The filler tells an untouched buffer from a wiped one. 64 KiB of the file's pattern contain
    // all 256 byte values, so file data left behind would fail the check below.
    std::vector<std::byte> buf(64 * 1024, std::byte{0xEE});
    auto e = failure([&] { run(f->read(8192, buf)); });
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error_class(), ErrorClass::Signing) << e->what();
    const std::string text = e->what();
    // The two ends of the text are checked apart because the message number between them depends
    // on how many requests went before. rfind with position 0 is a starts-with test.
    EXPECT_EQ(text.rfind("the server's Read response (message ", 0), 0u) << text;
    EXPECT_TRUE(text.ends_with(") has a signature that doesn't match, so it was refused")) << text;
    // nothing unverified reaches the caller: the payload was wiped, or never placed when the flip
    // hit a sealed interim answer of a read the loaded server made wait
    EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::byte b) { return b == std::byte{0} || b == std::byte{0xEE}; }));
    // only that answer was refused: the connection reads on, byte-exact
    ASSERT_EQ(run(f->read(8192, buf)), buf.size());
    for (std::size_t i = 0; i < buf.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), medium_byte(8192 + i)) << i;
  }
  run(client->close());
}

// Three ways to end up without a cipher must give the same error: offering none, speaking a
// dialect that has no encryption, and speaking 3.0 with an empty cipher list.
TEST_F(SmbTest, EncryptionRequiredButNoCipherAgreed) {
  const std::string text =
      "the server requires encryption but agreed on no cipher, so nothing can be encrypted. Check the "
      "server's encryption settings";
  struct Case {
    const char* what;
    const char* profile;
    ClientOptions options;
  };
  ClientOptions none;
  none.ciphers = {};
  ClientOptions smb21;
  smb21.dialects = {wire::dialect::Smb210};
  // Copied from `none`, so it has the empty cipher list as well as the single dialect.
  ClientOptions smb30_none = none;
  smb30_none.dialects = {wire::dialect::Smb300};
  for (const auto& c : {Case{"no cipher offered", "encrypted", none}, Case{"2.1", "encrypted", smb21},
                        Case{"3.0 without the encryption capability", "encrypted", smb30_none}}) {
    SCOPED_TRACE(c.what);
    expect_error(failure([&] { connect(config(server(c.profile)), c.options); }), ErrorClass::EncryptionServer,
                 text);
  }
}

TEST_F(SmbTest, EncryptionDesiredSealsWhenACipherIsAgreed) {
  auto& srv = server("encrypt-desired");
  auto sealed = connect(config(srv));
  EXPECT_TRUE(std::static_pointer_cast<ClientImpl>(sealed)->info().sealed);
  expect_lists_and_reads(*this, *sealed, srv.share("media"));
  ClientOptions none;
  none.ciphers = {};
  // The same server without a cipher: as it merely prefers encryption, the session must open
  // unsealed and work, where the "encrypted" profile refuses.
  auto clear = connect(config(srv), none);
  EXPECT_FALSE(std::static_pointer_cast<ClientImpl>(clear)->info().sealed);
  expect_lists_and_reads(*this, *clear, srv.share("media"));
}

TEST_F(SmbTest, EncryptionRequiredOnOneShare) {
  auto& srv = server("encrypted-share");
  auto client = connect(config(srv));
  auto impl = std::static_pointer_cast<ClientImpl>(client);
  // Sealing is a property of the tree here: the session as a whole stays unsealed although one of
  // its shares demands encryption.
  EXPECT_FALSE(impl->info().sealed);
  auto media = std::static_pointer_cast<TreeImpl>(run(client->connect_tree(srv.share("media"))));
  auto scratch = std::static_pointer_cast<TreeImpl>(run(client->connect_tree(srv.share("scratch"))));
  auto link = impl->link();
  // Tree ids are looked up for this link and then asked of its connection. Both trees share one
  // session, so a sealing flag that leaked from one to the other would show in this pair of
  // checks.
  EXPECT_TRUE(link->conn->sealed(run(media->tree_id(link))));
  EXPECT_FALSE(link->conn->sealed(run(scratch->tree_id(link))));
  expect_lists_and_reads(*this, *client, srv.share("media"));
  EXPECT_NO_THROW(run(scratch->list("")));

  // Without a cipher only that share is refused. Samba refuses the tree connect itself then, as
  // a Windows server does (STATUS_ACCESS_DENIED), which can't be told from a share the user may
  // not enter; the share flag's text is for a server that grants it anyway.
  ClientOptions none;
  none.ciphers = {};
  auto clear = connect(config(srv), none);
  expect_error(failure([&] { run(clear->connect_tree(srv.share("media"))); }), ErrorClass::Protocol,
               "Protocol error: STATUS_ACCESS_DENIED during TreeConnect");
  // The refusal above must cost just that share: the same session still connects to the other one
  // and lists it.
  EXPECT_NO_THROW(run(run(clear->connect_tree(srv.share("scratch")))->list("")));
}

TEST_F(SmbTest, NothingListens) {
  // a port that was free a moment ago: nothing accepts on it
  asio::io_context io;
  // Port 0 lets the system choose a free port.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = a.local_endpoint().port();
  // Closed before the client connects. An open acceptor would let the connection through, as
  // SilentServerTimesOut relies on, and the error would be a different one.
  a.close();
  ClientConfig c;
  c.address = "127.0.0.1:" + std::to_string(port);
  // The address is a literal, so there is nothing to resolve and just one endpoint to try.
  expect_error(failure([&] { connect(c); }), ErrorClass::ConnectFailed,
               "could not connect to " + c.address + ": 1 address(es) tried");
}

TEST_F(SmbTest, SilentServerTimesOut) {
  asio::io_context io;
  // This acceptor listens from construction and must stay alive until the end of the test: the
  // system completes the connection into its backlog without an accept call.
  asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
  ClientConfig c;
  c.address = "127.0.0.1:" + std::to_string(a.local_endpoint().port());
  c.timeout = 1000ms;
  auto start = std::chrono::steady_clock::now();
  auto e = failure([&] { connect(c); });  // the kernel accepts; nobody ever answers
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_class(), ErrorClass::ServerSilent) << e->what();
  // The time-out is 1 s. The bound is loose enough for a busy machine, yet still catches a client
  // that ignores the configured value and waits much longer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

// --- shares, folders and items ---------------------------------------------------------------

TEST_F(SmbTest, TreeConnectFailures) {
  auto& srv = server("default");
  auto client = connect(config(srv));
  auto e = failure([&] { run(client->connect_tree("no-such-share")); });
  expect_error(e, ErrorClass::Protocol, "Protocol error: STATUS_BAD_NETWORK_NAME during TreeConnect");
  e = failure([&] { run(client->connect_tree(srv.share("private"))); });
  ASSERT_TRUE(e);
  EXPECT_EQ(e->nt_status(), 0xC0000022u) << e->what();  // STATUS_ACCESS_DENIED
  // The second user gets into the same share, which shows that the refusal above was about the
  // user and not about a share that is broken or absent.
  auto other = config(srv);
  other.username = srv.other_user();
  other.password = srv.other_password();
  auto client2 = connect(other);
  EXPECT_NO_THROW(run(client2->connect_tree(srv.share("private"))));
}

TEST_F(SmbTest, ListsAFolderWithItsAttributes) {
  auto& srv = server("default");
  auto client = connect(config(srv));
  auto tree = run(client->connect_tree(srv.share("media")));
  std::map<std::string, DirEntry> byname;
  for (auto& e : run(tree->list(""))) byname[e.name] = e;
  // Besides plain files, the names cover a hidden one, a link and non-ASCII names, which have to
  // survive the trip through UTF-16. Presence is checked before the lookups below, because
  // operator[] would quietly add a blank entry for a missing name.
  for (const char* n : {".", "..", "small.bin", "medium.bin", "nested", ".hidden", "héllo wörld.txt", "Ünïcode dir",
                        "link-to-small", "empty"})
    EXPECT_TRUE(byname.count(n)) << n;
  EXPECT_EQ(byname["small.bin"].end_of_file, 1000u);
  // In SMB file attributes 0x10 marks a directory and 0x2 a hidden item.
  EXPECT_FALSE(byname["small.bin"].attributes & 0x10);
  EXPECT_TRUE(byname["nested"].attributes & 0x10);
  EXPECT_TRUE(byname["Ünïcode dir"].attributes & 0x10);
  EXPECT_TRUE(byname[".hidden"].attributes & 0x2);
  // Times count 100 ns steps from 1601. This number is the start of 1970, so a time left at zero
  // or taken over as Unix seconds fails.
  EXPECT_GT(byname["small.bin"].last_write_time, 116444736000000000u);

  auto empty = run(tree->list("empty"));
  // An empty folder still lists "." and "..", so the least a successful listing gives here is two
  // entries.
  ASSERT_EQ(empty.size(), 2u);
  // separators of either kind, a leading one and "." components name the same folder
  for (const char* p : {"nested/a/b", "/nested/a/b/", "nested\\a\\b", "nested/./a//b"}) {
    auto deep = run(tree->list(p));
    EXPECT_EQ(deep.size(), 3u) << p;
  }
  auto e = failure([&] { run(tree->list("small.bin")); });
  expect_error(e, ErrorClass::Protocol, "Protocol error: STATUS_NOT_A_DIRECTORY during Create");
  e = failure([&] { run(tree->list("missing")); });
  expect_error(e, ErrorClass::Protocol, "Protocol error: STATUS_OBJECT_NAME_NOT_FOUND during Create");
}

TEST_F(SmbTest, ListsTenThousandEntries) {
  auto& srv = server("default");
  fs::path dir = fs::path(srv.share_dir("scratch")) / "many";
  fs::create_directories(dir);
  // The server is shared and goes on running, so the folder must go even when an assertion returns
  // early or a call throws. The destructor sees to both.
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};
  // The temporary stream closes at the end of its statement, so the content is written out before
  // the listing and no more than one file is open at a time.
  for (int i = 0; i < 10000; ++i) std::ofstream(dir / ("entry-" + std::to_string(i) + ".txt")) << i;
  // One folder is listed over the newest and the oldest dialect. Both rounds reach the same
  // server, the one whose share was filled above.
  for (auto [profile, dialect] : {std::pair{"default", wire::dialect::Smb311}, std::pair{"default", wire::dialect::Smb202}}) {
    ClientOptions o;
    o.dialects = {dialect};
    auto client = connect(config(server(profile)), o);
    auto tree = run(client->connect_tree(srv.share("scratch")));
    auto entries = run(tree->list("many"));
    std::set<std::string> names;
    for (auto& e : entries) names.insert(e.name);
    // 10000 files plus "." and "..". The two counts work together: a batch delivered twice raises
    // the first, while a name lost and another doubled lowers the second.
    EXPECT_EQ(entries.size(), 10002u);
    EXPECT_EQ(names.size(), 10002u);
    EXPECT_TRUE(names.count("entry-0.txt"));
    EXPECT_TRUE(names.count("entry-9999.txt"));
  }
}

TEST_F(SmbTest, StatDescribesOneItem) {
  auto& srv = server("default");
  auto client = connect(config(srv));
  auto tree = run(client->connect_tree(srv.share("media")));
  auto small = run(tree->stat("small.bin"));
  EXPECT_EQ(small.end_of_file, 1000u);
  EXPECT_FALSE(small.directory);
  EXPECT_TRUE(run(tree->stat("nested/a")).directory);
  // The empty path is the root of the share.
  EXPECT_TRUE(run(tree->stat("")).directory);
  EXPECT_TRUE(run(tree->stat(".hidden")).attributes & 0x2);
  EXPECT_EQ(run(tree->stat("héllo wörld.txt")).directory, false);
  expect_error(failure([&] { run(tree->stat("nope")); }), ErrorClass::Protocol,
               "Protocol error: STATUS_OBJECT_NAME_NOT_FOUND during Create");
  // A missing last component and a missing parent are told apart: "nope" is a name not found,
  // "nope/deeper" a path not found.
  expect_error(failure([&] { run(tree->stat("nope/deeper")); }), ErrorClass::Protocol,
               "Protocol error: STATUS_OBJECT_PATH_NOT_FOUND during Create");
}

// --- reads -----------------------------------------------------------------------------------

struct ReadCase {
  const char* file;
  uint64_t offset;
  std::size_t length;
  // The smaller of `length` and what the file holds from `offset` on, or 0 from the end onwards:
  // small.bin has 1000 bytes, so 100 bytes at 990 give 10.
  std::size_t expected;
};

TEST_F(SmbTest, ReadsEverySizeClass) {
  auto& srv = server("default");
  const ReadCase cases[] = {
      {"small.bin", 0, 1000, 1000},
      {"small.bin", 990, 100, 10},
      {"small.bin", 1000, 10, 0},
      {"small.bin", 5000, 10, 0},
      {"small.bin", 7, 1, 1},
      {"medium.bin", 1, 65535, 65535},
      {"medium.bin", 65536, 65536, 65536},
      {"medium.bin", 3, 65537, 65537},
      {"medium.bin", 100, 256 * 1024, 256 * 1024},
      {"medium.bin", 0, 1024 * 1024, 1024 * 1024},
      {"medium.bin", 5, 1024 * 1024 + 1, 1024 * 1024 + 1},
      {"medium.bin", 0, kMediumSize, kMediumSize},
      {"medium.bin", kMediumSize - 100, 1024 * 1024, 100},            // across the end
      {"medium.bin", 1024 * 1024 + 17, 16 * 1024 * 1024, kMediumSize - 1024 * 1024 - 17},
      {"medium.bin", kMediumSize, 4096, 0},
  };
  // The same cases run with three limits on a single READ, which moves the points where a read is
  // split. At 64 KiB, 65536 bytes may fit one READ, 65537 need at least two and the whole file at
  // least 64.
  for (uint32_t chunk : {1024u * 1024, 256u * 1024, 64u * 1024}) {
    ClientOptions o;
    o.max_read_chunk = chunk;
    auto client = connect(config(srv), o);
    auto tree = run(client->connect_tree(srv.share("media")));
    std::map<std::string, std::shared_ptr<File>> files;
    for (const auto& c : cases) {
      // Each file is opened once per client and reused by the later cases, so a read must depend
      // on its own offset and not on where the one before it stopped.
      auto& f = files[c.file];
      if (!f) f = run(tree->open_read(c.file));
      std::size_t got = 0;
      auto data = read(*f, c.offset, c.length, &got);
      ASSERT_EQ(got, c.expected) << c.file << " @" << c.offset << " +" << c.length << " chunk " << chunk;
      // Compared as std::string, because == on two char pointers would compare addresses. The
      // result is a pointer to the matching pattern function.
      auto pattern = std::string(c.file) == "small.bin" ? small_byte : medium_byte;
      for (std::size_t i = 0; i < got; ++i)
        ASSERT_EQ(uint8_t(data[i]), pattern(c.offset + i)) << c.file << " @" << c.offset + i;
    }
  }
}

TEST_F(SmbTest, ReadsSixtyFourAtOnceOnOneHandle) {
  auto& srv = server("signing");
  auto client = connect(config(srv));
  auto tree = run(client->connect_tree(srv.share("media")));
  auto f = run(tree->open_read("medium.bin"));
  constexpr int kReads = 64;
  // Sized up front and never grown, so the buffers stay where they are while reads are still
  // writing into them.
  std::vector<std::vector<std::byte>> bufs(kReads);
  std::vector<std::future<std::size_t>> results;
  for (int i = 0; i < kReads; ++i) {
    // Lengths grow from 204800 to 463037 bytes, so the reads split differently and finish out of
    // step.
    std::size_t len = 200 * 1024 + i * 4099;
    bufs[i].resize(len);
    // The modulus keeps offset plus length within the file, so full counts are due. It first wraps
    // at i = 60: 3747840 % 3743564 = 4276.
    uint64_t off = (uint64_t(i) * 61 * 1024) % (kMediumSize - len);
    // The read starts on the pool at once and isn't waited for until the loop below, which is what
    // puts many on the handle together.
    results.push_back(asio::co_spawn(pool_, f->read(off, bufs[i]), asio::use_future));
  }
  for (int i = 0; i < kReads; ++i) {
    std::size_t got = results[i].get();
    ASSERT_EQ(got, bufs[i].size());
    // Gives the offset used above again, since the buffer's size is the length that was asked for.
    uint64_t off = (uint64_t(i) * 61 * 1024) % (kMediumSize - bufs[i].size());
    for (std::size_t k = 0; k < got; k += 997) ASSERT_EQ(uint8_t(bufs[i][k]), medium_byte(off + k)) << i;
  }
}

TEST_F(SmbTest, OpenFailures) {
  auto& srv = server("default");
  auto client = connect(config(srv));
  auto tree = run(client->connect_tree(srv.share("media")));
  expect_error(failure([&] { run(tree->open_read("missing.bin")); }), ErrorClass::Protocol,
               "Protocol error: STATUS_OBJECT_NAME_NOT_FOUND during Create");
  expect_error(failure([&] { run(tree->open_read("nested")); }), ErrorClass::Protocol,
               "Protocol error: STATUS_FILE_IS_A_DIRECTORY during Create");
  // the session stays usable after a failure
  EXPECT_EQ(run(tree->stat("small.bin")).end_of_file, 1000u);
}

TEST_F(SmbTest, ClosedClientFailsEveryCall) {
  auto& srv = server("default");
  auto client = connect(config(srv));
  auto tree = run(client->connect_tree(srv.share("media")));
  auto f = run(tree->open_read("small.bin"));
  run(client->close());
  run(client->close());  // twice is harmless
  std::size_t got = 0;
  // After a deliberate close the client must not reconnect for a handle or tree that is still
  // held. A server that is lost gives ReconnectFailed instead, as the next test expects.
  expect_error(failure([&] { read(*f, 0, 10, &got); }), ErrorClass::Disconnected, "Disconnected from server");
  expect_error(failure([&] { run(tree->list("")); }), ErrorClass::Disconnected, "Disconnected from server");
}

TEST_F(SmbTest, ServerKilledInTheMiddleOfReads) {
  // A server of its own, not one from server(): it gets killed here, and the shared ones are still
  // needed by other tests.
  test::SambaServer srv("default");
  fs::path big = fs::path(srv.share_dir("scratch")) / "big.bin";
  {
    // The block ends the stream's life, so all 256 MiB are flushed before the client opens the
    // file.
    std::ofstream out(big, std::ios::binary);
    std::vector<char> block(1 << 20, 'x');
    for (int i = 0; i < 256; ++i) out.write(block.data(), block.size());
  }
  auto client = connect(config(srv));
  auto tree = run(client->connect_tree(srv.share("scratch")));
  auto f = run(tree->open_read("big.bin"));
  constexpr int kReaders = 8;
  std::vector<std::vector<std::byte>> bufs(kReaders, std::vector<std::byte>(16 << 20));
  std::vector<std::future<void>> readers;
  std::atomic<int> rounds{0};
  for (int i = 0; i < kReaders; ++i) {
    // The lambda is handed over uncalled, so co_spawn keeps it, and with it the captured `i`,
    // alive for as long as the coroutine runs. What it holds by reference outlives the readers as
    // long as they finish within this test.
    readers.push_back(asio::co_spawn(
        pool_,
        [&, i]() -> asio::awaitable<void> {
          // Walks the file in 16 MiB steps and starts over: after 240 MiB comes 256 % 256 = 0. The
          // loop has no exit of its own, so a reader can end by an exception alone.
          for (uint64_t off = 0;; off = (off + (16 << 20)) % (256 << 20)) {
            co_await f->read(off, bufs[i]);
            ++rounds;
          }
        },
        asio::use_future));
  }
  while (rounds < 4) std::this_thread::sleep_for(5ms);
  // Called once four reads have completed, which shows that data was flowing and the readers were
  // past their first requests.
  srv.kill_smbd();
  // the client tries to reconnect, finds nothing listening, and gives up within its time-out
  auto lost = [](ErrorClass c) { return c == ErrorClass::ReconnectFailed; };
  // One deadline for all eight readers together, not five seconds for each in turn.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  for (auto& r : readers) {
    ASSERT_EQ(r.wait_until(deadline), std::future_status::ready) << "a reader still waits";
    try {
      // Rethrows in the test thread what ended the coroutine.
      r.get();
      ADD_FAILURE() << "a read succeeded after the server died";
    } catch (const Error& e) {
      EXPECT_TRUE(lost(e.error_class())) << e.what();
    }
  }
  // later calls fail at once, the same way
  auto e = failure([&] { run(tree->stat("big.bin")); });
  ASSERT_TRUE(e);
  EXPECT_TRUE(lost(e->error_class())) << e->what();
  fs::remove(big);
}

// The pairs pin the rules for paths: slashes of either kind separate, empty and "." components
// vanish, and the rest is joined by single backslashes with none at either end. "..." is an
// ordinary name and stays.
TEST(SmbPath, Conversion) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""}, {"/", ""}, {"a", "a"}, {"a/b", "a\\b"}, {"/a//b/", "a\\b"}, {"a/./b", "a\\b"},
      {"a\\b", "a\\b"}, {"...", "..."}, {"./x", "x"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(to_smb_path(in), out) << in;
}

}  // namespace
}  // namespace vantrel::smb

// Browsing in compounded requests against a real Samba server on every profile (plain, signed,
// sealed, SMB 2.0.2): listings of one message and of many batches, item queries, the failures of a
// chain's opening part worded as a lone request's, chains kept as chains throughout, and the
// share-listing pipe kept between calls, also across a reconnect.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "client_impl.hpp"
#include "error_texts.hpp"
#include "test/fixtures/relay/relay_fixture.hpp"
#include "test/fixtures/samba/samba_fixture.hpp"

namespace vantrel::smb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class BrowseBase {
 protected:
  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(pool_, std::move(work), asio::use_future).get();
  }

  std::shared_ptr<ClientImpl> connect(const test::SambaServer& srv, const std::string& address,
                                      ClientOptions options = {}) {
    ClientConfig c;
    c.address = address;
    c.username = srv.user();
    c.password = srv.password();
    c.timeout = 5000ms;
    return std::static_pointer_cast<ClientImpl>(run(connect_with(pool_.get_executor(), c, std::move(options))));
  }

  // The Error text that `work` fails with ("" when it succeeds).
  template <class F>
  std::string failure(F&& work) {
    try {
      work();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  static std::set<std::string> names(const std::vector<ShareInfo>& shares) {
    std::set<std::string> out;
    for (const auto& s : shares) out.insert(s.name);
    return out;
  }

  asio::thread_pool pool_{2};
};

class Browse : public BrowseBase, public ::testing::TestWithParam<Profile> {};

TEST_P(Browse, ListsStatsAndFailsAsSeparateRequestsWould) {
  test::SambaServer srv(GetParam().name);
  const fs::path scratch = srv.share_dir("scratch");
  // small answers (the least a listing asks for), so that 300 entries take many batches
  fs::create_directory(scratch / "many");
  for (int i = 0; i < 300; ++i) std::ofstream(scratch / "many" / ("entry-" + std::to_string(i)));
  // a folder the signed-in user may not enter
  fs::create_directory(scratch / "locked");
  std::ofstream(scratch / "locked" / "in.txt") << "x";
  fs::permissions(scratch / "locked", fs::perms::owner_all, fs::perm_options::replace);

  ClientOptions small;
  small.list_buffer = 4096;
  auto client = connect(srv, srv.address(), small);
  ASSERT_EQ(client->dialect(), GetParam().dialect);
  auto media = run(client->connect_tree(srv.share("media")));
  auto tree = run(client->connect_tree(srv.share("scratch")));

  std::set<std::string> many;
  for (const auto& e : run(tree->list("many"))) many.insert(e.name);
  EXPECT_EQ(many.size(), 302u);  // every entry once, with "." and ".."
  EXPECT_TRUE(many.count("entry-0") && many.count("entry-299"));
  std::set<std::string> deep;
  for (const auto& e : run(media->list("nested/a/b"))) deep.insert(e.name);
  EXPECT_EQ(deep, (std::set<std::string>{".", "..", "deep.txt"}));

  auto file = run(media->stat("small.bin"));
  EXPECT_EQ(file.end_of_file, 1000u);
  EXPECT_FALSE(file.directory);
  EXPECT_TRUE(run(media->stat("")).directory);
  EXPECT_TRUE(run(media->stat("nested/a")).directory);

  struct Case {
    bool list;
    Tree* on;
    const char* path;
    const char* status;
  };
  const Case cases[] = {
      {true, media.get(), "nope", "STATUS_OBJECT_NAME_NOT_FOUND"},
      {true, media.get(), "nope/deeper", "STATUS_OBJECT_PATH_NOT_FOUND"},
      {true, media.get(), "small.bin", "STATUS_NOT_A_DIRECTORY"},
      {true, tree.get(), "locked", "STATUS_ACCESS_DENIED"},
      {false, media.get(), "nope.txt", "STATUS_OBJECT_NAME_NOT_FOUND"},
      {false, media.get(), "nope/x", "STATUS_OBJECT_PATH_NOT_FOUND"},
      {false, tree.get(), "locked/in.txt", "STATUS_ACCESS_DENIED"},
  };
  for (const auto& c : cases) {
    const std::string text = failure([&] {
      if (c.list) run(c.on->list(c.path));
      else run(c.on->stat(c.path));
    });
    EXPECT_EQ(text, std::string("Protocol error: ") + c.status + " during Create")
        << (c.list ? "list " : "stat ") << c.path;
  }
  // and the session goes on: the kept share-listing pipe answers like the first one
  auto first = run(client->list_shares());
  EXPECT_TRUE(names(first).count("media") && names(first).count("IPC$"));
  EXPECT_EQ(names(run(client->list_shares())), names(first));
  EXPECT_EQ(run(media->stat("small.bin")).end_of_file, 1000u);
  run(client->close_kept());
  EXPECT_EQ(names(run(client->list_shares())), names(first));
  // Samba handles chains as they should be: they stay chains (no request went one by one)
  EXPECT_FALSE(client->link()->one_by_one);
  run(client->close());
}

INSTANTIATE_TEST_SUITE_P(Profiles, Browse,
                         ::testing::ValuesIn(every_profile), profile_name);

class BrowseAcrossReconnect : public BrowseBase, public ::testing::Test {};

// The kept pipe belongs to its connection: after a drop the next listing opens one on the new
// connection, and a chain caught by the drop is sent again there.
TEST_F(BrowseAcrossReconnect, KeptPipeAndChainsGoOnOnTheNewConnection) {
  test::SambaServer srv("default");
  test::Relay relay(srv.address());
  auto client = connect(srv, relay.address());
  auto media = run(client->connect_tree(srv.share("media")));
  const auto before = names(run(client->list_shares()));
  relay.cut();
  EXPECT_EQ(names(run(client->list_shares())), before);
  EXPECT_EQ(client->link()->generation, 2u);
  relay.cut();
  EXPECT_EQ(run(media->stat("small.bin")).end_of_file, 1000u);
  relay.cut();
  EXPECT_EQ(run(media->list("nested/a/b")).size(), 3u);
  EXPECT_EQ(client->link()->generation, 4u);
  EXPECT_EQ(names(run(client->list_shares())), before);
  run(client->close());
}

}  // namespace
}  // namespace vantrel::smb

// A reader's lease against a real Samba: another client's overwrite breaks it, the reader stops
// caching before it answers, and the server accepts the answer (so it no longer believes the
// reader caches).
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "client_fixture.hpp"

namespace vantrel::smb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class LeaseBreaks : public ClientTest {};

TEST_F(LeaseBreaks, AnOverwriteBreaksTheReadersLeaseAndTheServerAcceptsTheAnswer) {
  test::SambaServer srv;
  const auto path = fs::path(srv.share_dir("scratch")) / "leased.bin";
  {
    std::ofstream out(path, std::ios::binary);
    out << std::string(100000, 'o');
  }
  // written here as another user: the share's own user may still overwrite it
  fs::permissions(path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));

  auto reader = std::static_pointer_cast<ClientImpl>(connect(config(srv)));
  auto file = run(run(reader->connect_tree(srv.share("scratch")))->open_read("leased.bin"));
  const auto leased = file->caching();
  ASSERT_TRUE(leased.read) << "Samba grants a read-caching lease to a reader";

  // another client opens it to overwrite: the server breaks the reader's lease (read and handle
  // caching, so the break wants an answer); Samba lets the open go on meanwhile (it waits only
  // for breaks of write caching, or of handle caching that a sharing violation needs)
  auto writer = std::static_pointer_cast<ClientImpl>(connect(config(srv)));
  auto wtree = std::static_pointer_cast<TreeImpl>(run(writer->connect_tree(srv.share("scratch"))));
  run([&]() -> asio::awaitable<void> {
    auto link = writer->link();
    wire::CreateRequest cr;
    cr.path = "leased.bin";
    cr.desired_access = wire::access::ReadData | wire::access::WriteData | wire::access::Synchronize;
    cr.disposition = 5;  // FILE_OVERWRITE_IF
    cr.options = wire::create_options::NonDirectoryFile;
    const uint32_t tree_id = co_await wtree->tree_id(link);
    auto opened = co_await writer->create(link, tree_id, cr);
    co_await writer->close_file(link, tree_id, opened.file_id);
  }());

  // the break reaches the reader, which stops caching, answers, and the server takes the answer
  const auto& conn = *reader->link()->conn;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (conn.lease_acks().accepted + conn.lease_acks().refused == 0 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(1ms);
  const auto broken = file->caching();
  EXPECT_FALSE(broken.read);
  EXPECT_GT(broken.breaks, leased.breaks);
  EXPECT_EQ(conn.lease_acks().accepted, 1u);
  EXPECT_EQ(conn.lease_acks().refused, 0u);

  // and the reader reads the file as it is now: empty
  std::vector<std::byte> buf(1000);
  EXPECT_EQ(run(file->read(0, buf)), 0u);
  run(file->close());
}

}  // namespace
}  // namespace vantrel::smb

// The share list of the client against what smbclient reports for the same server and user.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/this_coro.hpp>

#include "test/fixtures/samba/samba_fixture.hpp"
#include "vantrel/smb/client.hpp"

// Lists the shares of one Samba server twice, through the client and through the smbclient
// program, and requires equal results, order included. Both sides become Listed rows: kind_of
// turns the client's numeric type into smbclient's word, while smbclient_shares parses the text
// that capture collects from a child process. run_list drives the coroutine on its own io_context
// until it finishes, so the test body stays synchronous. The whole comparison repeats for each
// server profile.
extern char** environ;

namespace vantrel::smb {
namespace {

struct Listed {
  std::string kind;  // smbclient's word for the share type
  std::string name;
  std::string comment;
  friend bool operator==(const Listed&, const Listed&) = default;
};

// GoogleTest prints values through this operator, so a failed comparison shows readable rows
// instead of raw bytes.
std::ostream& operator<<(std::ostream& os, const Listed& s) {
  return os << s.kind << "|" << s.name << "|" << s.comment;
}

// Runs a program without a shell and returns its standard output, or nothing when it fails.
std::optional<std::string> capture(const std::vector<std::string>& args) {
  int out[2];
  // Close-on-exec keeps both pipe ends out of the child. The copy that adddup2 puts on descriptor
  // 1 doesn't carry the flag, so the child's standard output survives the exec.
  if (pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write end before reading: while it stays open, read never reports end
  // of file and the loop would hang.
  close(out[1]);
  std::string text;
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<std::size_t>(n));
  }
  close(out[0]);
  if (rc != 0) return std::nullopt;
  int status = 0;
  // Waiting comes after the output is drained, since a child blocked on a full pipe would never
  // exit.
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return text;
}

// `smbclient -g` prints one "Kind|name|comment" line per share, among other lines.
std::vector<Listed> smbclient_shares(const test::SambaServer& srv) {
  const auto text = capture({"smbclient", "-L", "//127.0.0.1", "-p", std::to_string(srv.port()), "-U",
                             srv.user() + "%" + srv.password(), "-g"});
  if (!text) {
    ADD_FAILURE() << "smbclient -L failed";
    return {};
  }
  std::vector<Listed> out;
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    const auto bar = line.find('|');
    if (bar == std::string::npos) continue;
    const std::string kind = line.substr(0, bar);
    if (kind != "Disk" && kind != "Printer" && kind != "Device" && kind != "IPC") continue;
    const auto bar2 = line.find('|', bar + 1);
    if (bar2 == std::string::npos) continue;
    // For "Disk|media|Test media" the bars are at 4 and 10, so the name is the 5 characters from 5
    // and the comment starts at 11. Further bars stay in the comment.
    out.push_back({kind, line.substr(bar + 1, bar2 - bar - 1), line.substr(bar2 + 1)});
  }
  return out;
}

// The share type's low byte names the kind (MS-SRVS 2.2.2.4); the special and temporary bits
// don't show in smbclient's listing.
std::string kind_of(uint32_t type) {
  // 0x80000003, a special IPC share, masks to 3 and gives "IPC".
  switch (type & 0xFF) {
    case 0: return "Disk";
    case 1: return "Printer";
    case 2: return "Device";
    case 3: return "IPC";
  }
  return "Unknown(" + std::to_string(type) + ")";
}

asio::awaitable<std::vector<ShareInfo>> list_with_client(ClientConfig config) {
  auto client = co_await Client::connect(co_await asio::this_coro::executor, std::move(config));
  auto shares = co_await client->list_shares();
  co_await client->close();
  co_return shares;
}

std::vector<ShareInfo> run_list(ClientConfig config) {
  asio::io_context io;
  std::vector<ShareInfo> shares;
  std::exception_ptr error;
  asio::co_spawn(io, list_with_client(std::move(config)), [&](std::exception_ptr e, std::vector<ShareInfo> v) {
    // The handler runs inside io.run() on this same thread, so it can write the captured locals
    // without a lock. The error is kept and rethrown only after run returns.
    error = e;
    shares = std::move(v);
  });
  io.run();
  if (error) std::rethrow_exception(error);
  return shares;
}

class SharesOnProfile : public ::testing::TestWithParam<const char*> {};

TEST_P(SharesOnProfile, ListEqualsSmbclient) {
  test::SambaServer srv(GetParam());
  ClientConfig config;
  config.address = srv.address();
  config.username = srv.user();
  config.password = srv.password();

  std::vector<ShareInfo> shares;
  try {
    shares = run_list(config);
  } catch (const Error& e) {
    FAIL() << e.what();
  }
  std::vector<Listed> ours;
  for (const auto& s : shares) ours.push_back({kind_of(s.type), s.name, s.remark});
  const auto theirs = smbclient_shares(srv);
  // smbclient_shares returns an empty list on failure; without this check, two empty lists would
  // compare equal.
  EXPECT_FALSE(theirs.empty());
  EXPECT_EQ(ours, theirs);
  // The fixture's shares are all there, with their comments (an empty one included).
  EXPECT_NE(std::find(ours.begin(), ours.end(), Listed{"Disk", srv.share("media"), "Test media"}), ours.end());
  EXPECT_NE(std::find(ours.begin(), ours.end(), Listed{"Disk", srv.share("scratch"), ""}), ours.end());
}

INSTANTIATE_TEST_SUITE_P(Profiles, SharesOnProfile,
                         ::testing::Values("default", "signing", "smb2", "guest", "encrypted"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace vantrel::smb

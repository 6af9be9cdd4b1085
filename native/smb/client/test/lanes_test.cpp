// A file's reads spread over a second connection: when the rate opens a lane and which connection
// a read goes to (a large one: half over each), then against a real Samba behind the relay fixture: the stream stays byte-exact
// over both, a lane the server will not take or that drops leaves the reads on the file's own
// connection, and a lane never outlives the file's close or serves a read the session refuses.
#include <filesystem>
#include <fstream>
#include <future>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_impl.hpp"
#include "file_lanes.hpp"
#include "test/fixtures/relay/relay_fixture.hpp"
#include "test/fixtures/samba/samba_fixture.hpp"

namespace vantrel::smb {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = FileLanes::Clock;

constexpr std::size_t MiB = 1u << 20;

TEST(FileLanesRate, ALaneOpensOnceAStretchOfReadsIsFastEnough) {
  // 32 MiB stretches, 320 MB/s: (MiB read, in ms) one after another, and whether each opens a lane
  struct Step {
    std::size_t mib;
    int ms;
    bool opens;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const std::vector<Case> cases = {
      {"fast stretch", {{16, 20, false}, {16, 20, true}}},
      {"slow stretch", {{32, 200, false}}},
      {"slow start, then fast", {{32, 400, false}, {32, 50, true}}},
      {"fast but too short to judge", {{8, 1, false}, {8, 1, false}}},
      {"a second fast stretch while the first lane opens", {{32, 50, true}, {32, 50, false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto lanes = std::make_shared<FileLanes>(1, 32 * MiB, 320e6);
    auto t = Clock::time_point{} + 1h;
    { auto first = lanes->pick(MiB, t); }
    for (const auto& s : c.steps) {
      t += std::chrono::milliseconds(s.ms);
      EXPECT_EQ(lanes->carried(s.mib * MiB, t), s.opens);
    }
  }
}

TEST(FileLanesRate, NoLaneAfterOneFailedOrWhenAllAreOpen) {
  auto t = Clock::time_point{} + 1h;
  auto fast = [&](FileLanes& l) {
    t += 50ms;
    return l.carried(32 * MiB, t);
  };
  auto failing = std::make_shared<FileLanes>(1, 32 * MiB, 320e6);
  { auto first = failing->pick(MiB, t); }
  ASSERT_TRUE(fast(*failing));
  failing->failed();
  EXPECT_FALSE(fast(*failing));

  auto full = std::make_shared<FileLanes>(1, 32 * MiB, 320e6);
  { auto first = full->pick(MiB, t); }
  ASSERT_TRUE(fast(*full));
  EXPECT_TRUE(full->added(std::make_shared<FileLanes::Lane>()));
  EXPECT_FALSE(fast(*full));
  EXPECT_EQ(full->count(), 1u);

  // a lane that fails a read is let go, and no other takes its place
  auto lane = std::make_shared<FileLanes::Lane>();
  auto dropping = std::make_shared<FileLanes>(1, 32 * MiB, 320e6);
  { auto first = dropping->pick(MiB, t); }
  ASSERT_TRUE(fast(*dropping));
  ASSERT_TRUE(dropping->added(lane));
  dropping->failed(lane);
  EXPECT_EQ(dropping->count(), 0u);
  EXPECT_FALSE(fast(*dropping));

  // opened after the file was closed: the opener must close it
  auto closed = std::make_shared<FileLanes>(1, 32 * MiB, 320e6);
  { auto first = closed->pick(MiB, t); }
  ASSERT_TRUE(fast(*closed));
  EXPECT_TRUE(closed->close().empty());
  EXPECT_FALSE(closed->added(std::make_shared<FileLanes::Lane>()));
}

TEST(FileLanesRate, AReadGoesWhereTheFewestBytesAreUnderWay) {
  auto lanes = std::make_shared<FileLanes>(1, 32 * MiB, 320e6);
  auto lane = std::make_shared<FileLanes::Lane>();
  ASSERT_TRUE(lanes->added(lane));
  {
    auto a = lanes->pick(MiB);
    EXPECT_EQ(a.lane(), nullptr);  // ties go to the file's own connection
    auto b = lanes->pick(MiB);
    EXPECT_EQ(b.lane(), lane);
    auto c = lanes->pick(4 * MiB);
    EXPECT_EQ(c.lane(), nullptr);
    auto d = lanes->pick(MiB);
    EXPECT_EQ(d.lane(), lane);
    EXPECT_EQ(lane->outstanding, 2 * MiB);
  }
  EXPECT_EQ(lane->outstanding, 0u);  // each read's bytes count only while it runs
}

TEST(FileLanesRate, AReadIsSplitOnlyWhenNothingElseRuns) {
  auto lanes = std::make_shared<FileLanes>(1, 32 * MiB, 320e6);
  EXPECT_FALSE(lanes->split(8 * MiB));  // no lane yet
  auto lane = std::make_shared<FileLanes::Lane>();
  ASSERT_TRUE(lanes->added(lane));
  {
    auto halves = lanes->split(8 * MiB + 1);
    ASSERT_TRUE(halves);
    EXPECT_EQ(halves->first.lane(), nullptr);
    EXPECT_EQ(halves->second.lane(), lane);
    EXPECT_EQ(lane->outstanding, 4 * MiB + 1);
    // reads beside it go whole to one connection or the other
    EXPECT_FALSE(lanes->split(8 * MiB));
  }
  {
    auto beside = lanes->pick(MiB);
    EXPECT_FALSE(lanes->split(8 * MiB));
  }
  EXPECT_TRUE(lanes->split(8 * MiB));
}

class Lanes : public ::testing::Test {
 protected:
  static constexpr std::size_t kSize = 24 * MiB;
  static constexpr std::size_t kPiece = MiB;

  template <class T>
  T run(asio::awaitable<T> work) {
    return asio::co_spawn(pool_, std::move(work), asio::use_future).get();
  }
  void run(asio::awaitable<void> work) { asio::co_spawn(pool_, std::move(work), asio::use_future).get(); }

  static uint8_t byte_at(uint64_t i) { return static_cast<uint8_t>((i * 13 + i / 4093) % 256); }

  void SetUp() override {
    std::ofstream out(fs::path(srv_.share_dir("scratch")) / "stream.bin", std::ios::binary);
    std::vector<char> bytes(kSize);
    for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>(byte_at(i));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  }

  // Any rate opens a lane once 4 MiB were read, so that a loaded machine makes no difference.
  std::shared_ptr<FileImpl> open() {
    ClientConfig c;
    c.address = relay_.address();
    c.username = srv_.user();
    c.password = srv_.password();
    c.timeout = 5000ms;
    ClientOptions o;
    o.lane_judge_bytes = 4 * MiB;
    o.lane_rate = 1;
    client_ = std::static_pointer_cast<ClientImpl>(run(connect_with(pool_.get_executor(), c, o)));
    auto tree = run(client_->connect_tree(srv_.share("scratch")));
    return std::static_pointer_cast<FileImpl>(run(tree->open_read("stream.bin")));
  }

  // Reads [from, to) four pieces at a time, as read-ahead does, and checks every byte.
  void stream(const std::shared_ptr<File>& file, std::size_t from, std::size_t to) {
    std::vector<std::byte> buf(4 * kPiece);
    for (std::size_t at = from; at < to; at += 4 * kPiece) {
      std::vector<std::future<std::size_t>> reads;
      for (std::size_t k = 0; k < 4 && at + k * kPiece < to; ++k) {
        auto into = std::span(buf).subspan(k * kPiece, kPiece);
        reads.push_back(asio::co_spawn(pool_, file->read(at + k * kPiece, into), asio::use_future));
      }
      for (std::size_t k = 0; k < reads.size(); ++k) {
        ASSERT_EQ(reads[k].get(), kPiece);
        for (std::size_t i = 0; i < kPiece; ++i) {
          const uint64_t pos = at + k * kPiece + i;
          ASSERT_EQ(static_cast<uint8_t>(buf[k * kPiece + i]), byte_at(pos)) << "at " << pos;
        }
      }
    }
  }

  // Waits for the lane that the reads so far asked for; a lane opens in the background.
  void await_lanes(const std::shared_ptr<FileImpl>& file, std::size_t n) {
    for (int i = 0; i < 500 && file->lanes() != n; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(file->lanes(), n);
  }

  test::SambaServer srv_{"durable"};
  test::Relay relay_{srv_.address()};
  asio::thread_pool pool_{2};
  std::shared_ptr<ClientImpl> client_;
};

TEST_F(Lanes, AFastStreamGoesOverASecondConnectionByteExactAndItsCloseEndsBoth) {
  auto file = open();
  stream(file, 0, 8 * MiB);
  await_lanes(file, 1);
  EXPECT_EQ(relay_.accepted(), 2);
  stream(file, 8 * MiB, kSize);
  // one large read at a time goes half over each; the end of the file in either half ends it
  struct Big {
    std::size_t at;
    std::size_t want;
    std::size_t got;
  };
  for (const Big& b : {Big{4 * MiB, 8 * MiB, 8 * MiB}, Big{kSize - 6 * MiB, 8 * MiB, 6 * MiB},
                       Big{kSize - 3 * MiB, 8 * MiB, 3 * MiB}, Big{kSize - MiB / 2, 4 * MiB, MiB / 2}}) {
    SCOPED_TRACE(b.at);
    std::vector<std::byte> buf(b.want);
    ASSERT_EQ(run(file->read(b.at, buf)), b.got);
    for (std::size_t i = 0; i < b.got; ++i) ASSERT_EQ(static_cast<uint8_t>(buf[i]), byte_at(b.at + i)) << "at " << b.at + i;
  }
  EXPECT_EQ(file->lanes(), 1u);
  run(file->close());
  EXPECT_EQ(file->lanes(), 0u);
  run(client_->close());
  EXPECT_EQ(relay_.accepted(), 2);
}

TEST_F(Lanes, ALaneTheServerWillNotTakeLeavesTheStreamOnItsOwnConnection) {
  auto file = open();
  relay_.refuse();  // new connections are reset as they arrive
  stream(file, 0, kSize);
  EXPECT_EQ(file->lanes(), 0u);
  EXPECT_EQ(relay_.accepted(), 2);  // the lane asked once, and never again
  run(file->close());
  run(client_->close());
}

TEST_F(Lanes, ADroppedLaneIsLetGoAndTheStreamGoesOnByteExact) {
  auto file = open();
  stream(file, 0, 8 * MiB);
  await_lanes(file, 1);
  // both connections: the file's own comes back with its durable open, the lane does not
  relay_.cut();
  stream(file, 8 * MiB, kSize);
  EXPECT_EQ(file->lanes(), 0u);
  EXPECT_EQ(relay_.accepted(), 3);
  run(file->close());
  run(client_->close());
}

TEST_F(Lanes, NoLaneServesAReadOnceTheSessionHasEnded) {
  auto file = open();
  stream(file, 0, 8 * MiB);
  await_lanes(file, 1);
  run(client_->log_off());
  std::vector<std::byte> buf(kPiece);
  for (int i = 0; i < 4; ++i) EXPECT_THROW(run(file->read(8 * MiB, buf)), Error);
  EXPECT_EQ(file->lanes(), 0u);
  run(file->close());
  run(client_->close());
}

}  // namespace
}  // namespace vantrel::smb

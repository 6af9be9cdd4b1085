// Compounded requests: the chain layout offline, and related chains against a real Samba server on
// every profile (plain, signed, sealed, SMB 2.0.2), including a chain whose first part fails and
// a chain answer changed on the way.
#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "client_impl.hpp"
#include "error_texts.hpp"
#include "test/fixtures/relay/relay_fixture.hpp"
#include "test/fixtures/samba/samba_fixture.hpp"
#include "wire/bytes.hpp"
#include "wire/compound.hpp"
#include "wire/create.hpp"

namespace vantrel::smb {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// An SMB2 message of `body` bytes after its header, the body filled with `fill`.
Bytes message(uint16_t cmd, std::size_t body, uint8_t fill, uint32_t flags = 0) {
  wire::Header h;
  h.command = cmd;
  h.flags = flags;
  Bytes m;
  wire::encode_header(h, m);
  m.insert(m.end(), body, fill);
  return m;
}

TEST(CompoundLayout, PartsAreAlignedChainedAndFlagged) {
  const Bytes a = message(command::Create, 9, 0xA1);
  const Bytes b = message(command::QueryDirectory, 24, 0xB2, wire::flags::RelatedOperations);
  const Bytes c = message(command::Close, 3, 0xC3);
  const std::span<const uint8_t> parts[] = {a, b, c};
  for (bool related : {true, false}) {
    Bytes out(4, 0xEE);  // room for the transport header: alignment counts from the first SMB2 header
    auto starts = wire::join_compound(parts, related, out);
    ASSERT_EQ(starts, (std::vector<std::size_t>{4, 4 + 80, 4 + 80 + 88}));
    EXPECT_EQ(out.size(), 4 + 80 + 88 + c.size());  // the last part is not padded
    for (std::size_t i = 0; i < 3; ++i) {
      const uint8_t* h = &out[starts[i]];
      EXPECT_EQ(wire::load_u32(h + wire::kNextCommandOffset), i < 2 ? starts[i + 1] - starts[i] : 0) << i;
      EXPECT_EQ((wire::load_u32(h + 16) & wire::flags::RelatedOperations) != 0, related && i > 0) << i;
      EXPECT_EQ(h[wire::kHeaderSize], parts[i][wire::kHeaderSize]) << i;
    }
    // the padding is zeros, and splitting gives back each part with its padding
    for (std::size_t k = 4 + a.size(); k < starts[1]; ++k) EXPECT_EQ(out[k], 0) << k;
    auto split = wire::split_compound(std::span<const uint8_t>(out).subspan(4));
    ASSERT_EQ(split.size(), 3u);
    EXPECT_EQ(split[0].size(), 80u);
    EXPECT_EQ(split[1].size(), 88u);
    EXPECT_EQ(split[2].size(), c.size());
    EXPECT_EQ(split[2].data(), out.data() + starts[2]);
  }
  // one message alone is one part
  EXPECT_EQ(wire::split_compound(a).size(), 1u);
}

TEST(CompoundLayout, MalformedChainsAreRefused) {
  // A message of `size` bytes with a header wherever the NextCommand chain `nexts` points.
  auto chain = [](std::vector<uint32_t> nexts, std::size_t size) {
    Bytes m(size, 0);
    std::size_t at = 0;
    for (uint32_t next : nexts) {
      if (at + wire::kHeaderSize > size) break;
      Bytes h = message(command::Create, 0, 0);
      for (int i = 0; i < 4; ++i) h[wire::kNextCommandOffset + i] = uint8_t(next >> (8 * i));
      std::copy(h.begin(), h.end(), m.begin() + at);
      at += next;
    }
    return m;
  };
  struct Case {
    const char* what;
    Bytes msg;
    const char* error;
  };
  std::vector<Case> cases = {
      {"unaligned", chain({68, 0}, 68 + 64), "a part does not start 8-byte aligned"},
      {"next inside the header", chain({8}, 128), "a part is shorter than its header"},
      {"next beyond the end", chain({4096}, 128), "the next part starts beyond the message"},
      {"last part cut short", chain({72}, 72 + 10), "a part is shorter than its header"},
      {"too short for a header", Bytes(63, 0), "a part is shorter than its header"},
      {"too many parts", chain(std::vector<uint32_t>(wire::kMaxCompoundParts + 1, 64), 64 * 34),
       "more than 32 parts"},
  };
  for (const auto& c : cases) {
    try {
      wire::split_compound(c.msg);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.error_class(), ErrorClass::InvalidData) << c.what;
      EXPECT_EQ(std::string(e.what()), std::string("Invalid data: compound response: ") + c.error) << c.what;
    }
  }
  // the longest chain allowed splits
  std::vector<uint32_t> longest(wire::kMaxCompoundParts - 1, 64);
  longest.push_back(0);
  EXPECT_EQ(wire::split_compound(chain(longest, 64 * wire::kMaxCompoundParts)).size(), wire::kMaxCompoundParts);
}

// --- against Samba ---------------------------------------------------------------------------

template <class T>
T run(asio::thread_pool& pool, asio::awaitable<T> work) {
  return asio::co_spawn(pool, std::move(work), asio::use_future).get();
}

ClientConfig config(const std::string& address, const test::SambaServer& srv) {
  ClientConfig c;
  c.address = address;
  c.username = srv.user();
  c.password = srv.password();
  c.timeout = 5000ms;
  return c;
}

Request create_part(uint32_t tree_id, std::string_view path) {
  Request r;
  r.command = command::Create;
  r.tree_id = tree_id;
  wire::CreateRequest cr;
  cr.path = path;
  cr.desired_access = wire::access::ReadAttributes | wire::access::Synchronize;
  wire::encode_create_request(cr, r.frame);
  return r;
}

class CompoundChain : public ::testing::TestWithParam<Profile> {};

TEST_P(CompoundChain, CreateAndCloseInOneMessage) {
  test::SambaServer srv(GetParam().name);
  asio::thread_pool pool(2);
  auto client = std::static_pointer_cast<ClientImpl>(
      run(pool, connect_with(pool.get_executor(), config(srv.address(), srv), ClientOptions{})));
  ASSERT_EQ(client->dialect(), GetParam().dialect);
  auto link = client->link();
  const uint32_t tid = run(pool, client->tree_connect(link, srv.share("media")));

  // both parts succeed, and the open's attributes come with the CREATE answer
  std::vector<Request> chain;
  chain.push_back(create_part(tid, "small.bin"));
  chain.push_back(related_close(tid));
  auto answers = run(pool, link->conn->call_compound(std::move(chain), true));
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].status(), wire::status::Success);
  EXPECT_EQ(answers[1].status(), wire::status::Success);
  EXPECT_EQ(answers[0].header.command, command::Create);
  EXPECT_EQ(answers[1].header.command, command::Close);
  EXPECT_EQ(wire::decode_create_response(answers[0].message).end_of_file, 1000u);
  wire::decode_close_response(answers[1].message);

  // a first part that fails takes the related part down with the same status
  for (const char* missing : {"no-such-file.bin", "no-such-dir\\x.bin"}) {
    std::vector<Request> bad;
    bad.push_back(create_part(tid, missing));
    bad.push_back(related_close(tid));
    auto failed = run(pool, link->conn->call_compound(std::move(bad), true));
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(failed[0].status(), wire::status::Success) << missing;
    EXPECT_EQ(failed[1].status(), failed[0].status()) << missing;
  }

  // the connection goes on as before: credits and message ids add up
  auto tree = run(pool, client->connect_tree(srv.share("media")));
  EXPECT_EQ(run(pool, tree->stat("small.bin")).end_of_file, 1000u);
  run(pool, client->close());
}

INSTANTIATE_TEST_SUITE_P(Profiles, CompoundChain,
                         ::testing::ValuesIn(every_profile), profile_name);

// A byte changed in a chain's answer: the part it lands in is refused, signed or sealed.
TEST(CompoundTampering, ChangedChainAnswerIsRefused) {
  for (const char* profile : {"signing", "encrypted"}) {
    test::SambaServer srv(profile);
    test::Relay relay(srv.address());
    asio::thread_pool pool(2);
    auto client = std::static_pointer_cast<ClientImpl>(
        run(pool, connect_with(pool.get_executor(), config(relay.address(), srv), ClientOptions{})));
    auto link = client->link();
    const uint32_t tid = run(pool, client->tree_connect(link, srv.share("media")));
    relay.flip_next(-1);  // the last byte: in the CLOSE answer, or in the sealed message's tag span
    std::vector<Request> chain;
    chain.push_back(create_part(tid, "small.bin"));
    chain.push_back(related_close(tid));
    try {
      run(pool, link->conn->call_compound(std::move(chain), true));
      ADD_FAILURE() << profile << ": a changed answer was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.error_class(), ErrorClass::Signing) << profile << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace vantrel::smb

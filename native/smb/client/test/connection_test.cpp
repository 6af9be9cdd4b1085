// The connection against a scripted peer on loopback: what a server that lies, stalls, signs
// wrongly or hangs up does to the requests in flight.
#include <functional>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include "client_impl.hpp"
#include "connection.hpp"
#include "credits.hpp"
#include "crypto/sealing.hpp"
#include "crypto/signing.hpp"
#include "error_texts.hpp"
#include "scripted_peer.hpp"
#include "wire/bytes.hpp"
#include "wire/ioctl.hpp"
#include "wire/read.hpp"

namespace vantrel::smb {
namespace {

using namespace std::chrono_literals;
using namespace test_peer;

// Four-byte body the peers hand to `answer()` for a successful Echo. The READ tests use it too,
// for the echo they send afterwards to see whether the connection still works.
Bytes echo_body() { return {4, 0, 0, 0}; }

// Sets only the command and the encoded frame. Other fields keep their defaults, so a test that
// needs a tree fills in `tree_id` on the result before it sends it.
Request echo() {
  Request r;
  r.command = command::Echo;
  wire::encode_echo_request(r.frame);
  return r;
}

// Turns the coroutine interface of the connection into blocking calls and futures. The coroutines
// run on `pool_` while the test thread waits, so a test must not wait for them from a pool thread.
// Tests follow one pattern: build a peer with an answer callback, `open()` to it, optionally
// install signing or sealing, `call()`, then read the outcome with `get()` or `failure()`. Peers
// and connections are locals of the test body, so they are destroyed before the pool.
class ConnectionTest : public ::testing::Test {
 protected:
  // Blocks until the connection is up and rethrows whatever the coroutine threw. The default of
  // 2000 ms leaves ordinary tests room, and tests about silence or missing credits pass a shorter
  // timeout so that they finish quickly.
  std::shared_ptr<Connection> open(const Peer& peer, std::chrono::milliseconds timeout = 2000ms) {
    return asio::co_spawn(pool_, Connection::open(pool_.get_executor(), peer.address(), timeout), asio::use_future)
        .get();
  }
  // Starts the request without waiting, so several can be in flight at once. The connection is
  // taken by reference and must outlive the returned future's work.
  std::future<Response> call(Connection& c, Request r) {
    return asio::co_spawn(pool_, c.call(std::move(r)), asio::use_future);
  }
  // Waits for the request and turns its outcome into a value: an empty optional means it
  // succeeded. Only `Error` is caught, so an exception of another type escapes and fails the test
  // instead of passing for an expected refusal.
  static std::optional<Error> failure(std::future<Response> f) {
    try {
      f.get();
    } catch (const Error& e) {
      return e;
    }
    return std::nullopt;
  }
  // The pool's destructor stops and joins its threads, so no coroutine is still running on them
  // once the fixture is gone.
  asio::thread_pool pool_{2};
};

TEST_F(ConnectionTest, SignedAnswersAreVerified) {
  std::array<uint8_t, 16> wrong = kKey;
  // One flipped bit is enough for a different key, and it keeps the length valid, so the refusal
  // comes from the comparison and not from a malformed key.
  wrong[0] ^= 1;
  struct Case {
    const char* what;
    std::function<Bytes(Bytes)> treat;
    // Empty when the answer must be accepted, otherwise the exact text of the refusal.
    std::optional<std::string> error;
  };
  const Case cases[] = {
      {"good signature", [](Bytes m) { return sign(m, kKey); }, std::nullopt},
      {"wrong key", [&](Bytes m) { return sign(m, wrong); },
       "the server's Echo response (message 0) has a signature that doesn't match, so it was refused"},
      {"tampered after signing", [](Bytes m) { m = sign(m, kKey); m.back() ^= 0xFF; return m; },
       "the server's Echo response (message 0) has a signature that doesn't match, so it was refused"},
      {"unsigned", [](Bytes m) { return m; },
       "the server's Echo response (message 0) isn't signed, so it was refused"},
  };
  // Each case gets its own peer and connection. That makes the echo the first request on its
  // connection, which is why the expected texts can name message 0.
  for (const auto& c : cases) {
    Peer peer([&](const wire::Header& h, const Bytes&) {
      EXPECT_TRUE(h.is_signed()) << "requests of a signing session are signed";
      return Answer{{c.treat(answer(h, 0, echo_body()))}};
    });
    auto conn = open(peer);
    // With `true` an unsigned answer is refused as well, which the last case relies on. The next
    // test passes `false`.
    signed_session(*conn, true);
    auto e = failure(call(*conn, echo()));
    if (!c.error) {
      // The streamed text is evaluated only when the expectation fails, which is exactly when `e`
      // holds an error, so the dereference never touches an empty optional.
      EXPECT_FALSE(e) << c.what << ": " << e->what();
    } else {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(e->error_class(), ErrorClass::Signing) << c.what;
      EXPECT_EQ(std::string(e->what()), *c.error) << c.what;
    }
    conn->shutdown();
  }
}

TEST_F(ConnectionTest, SignaturesAreCheckedEvenWhenNotRequired) {
  Peer peer([](const wire::Header& h, const Bytes&) {
    auto m = sign(answer(h, 0, echo_body()), kKey);
    // The answer still says it is signed and only the signature bytes are wrong. Signing being
    // optional must not turn a bad signature into an accepted one.
    m[wire::kSignatureOffset] ^= 1;
    return Answer{{m}};
  });
  auto conn = open(peer);
  signed_session(*conn, false);
  auto e = failure(call(*conn, echo()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_class(), ErrorClass::Signing);
  conn->shutdown();
}

TEST_F(ConnectionTest, InterimAnswerThenFinal) {
  Peer peer([](const wire::Header& h, const Bytes&) {
    // Both answers are built from the same request header, so they belong to the same request. The
    // call has to stay pending after the first and complete with the second.
    auto interim = answer(h, 0x103, {9, 0, 0, 0, 0, 0, 0, 0, 0});
    // Byte 16 is where the flags start in the header, so the async flag is set there by hand.
    interim[16] |= wire::flags::AsyncCommand;
    return Answer{{interim, answer(h, 0, echo_body())}};
  });
  auto conn = open(peer);
  auto r = call(*conn, echo()).get();
  EXPECT_EQ(r.status(), 0u);
  EXPECT_EQ(r.header.command, command::Echo);
  conn->shutdown();
}

TEST_F(ConnectionTest, ManyWaitersFailTogetherWhenThePeerHangsUp) {
  // grant plenty of credits on the first answer, then hang up after three more requests
  std::atomic<int> seen{0};
  // The callback counts requests over the whole connection. Request 1 is answered with 64 credits,
  // requests 2 and 3 get no answer, and request 4 gets none either but closes the connection.
  Peer peer([&](const wire::Header& h, const Bytes&) {
    int n = ++seen;
    if (n == 1) return Answer{{answer(h, 0, echo_body(), 64)}};
    return Answer{{}, n == 4};
  });
  auto conn = open(peer, 10000ms);
  // Must complete before the loop below: its answer brings the credits that let three requests be
  // in flight together. Without them the calls could wait for credits and the fourth request would
  // never reach the peer.
  call(*conn, echo()).get();
  auto start = std::chrono::steady_clock::now();
  std::vector<std::future<Response>> calls;
  for (int i = 0; i < 3; ++i) calls.push_back(call(*conn, echo()));
  for (auto& c : calls) {
    auto e = failure(std::move(c));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error_class(), ErrorClass::Disconnected) << e->what();
  }
  // The connection's own timeout is 10 s, so failing in under 5 s shows that the hang-up woke the
  // waiters and not the timer.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // and later requests fail at once
  auto e = failure(call(*conn, echo()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_class(), ErrorClass::Disconnected);
}

TEST_F(ConnectionTest, SilentPeerAndStarvedCredits) {
  {
    // An empty answer list keeps the socket open and sends nothing, so the only way out for the
    // request is the 300 ms timeout.
    Peer peer([](const wire::Header&, const Bytes&) { return Answer{}; });
    auto conn = open(peer, 300ms);
    auto e = failure(call(*conn, echo()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error_class(), ErrorClass::ServerSilent) << e->what();
    // `rfind` with position 0 matches only at the start, so this is a prefix test. The rest of the
    // text is left out of the comparison because it depends on the time measured.
    EXPECT_EQ(std::string(e->what()).rfind("server stopped answering: nothing on the wire for ", 0), 0u);
  }
  {
    // an answer that grants no credits leaves the client with none: the next request waits for
    // credits, then fails with the credit class instead of hanging
    Peer peer([](const wire::Header& h, const Bytes&) { return Answer{{answer(h, 0, echo_body(), 0)}}; });
    auto conn = open(peer, 300ms);
    // Uses up the credit the connection starts with. The answer grants 0, so the next echo needs 1
    // and finds 0, as the expected text says.
    call(*conn, echo()).get();
    auto e = failure(call(*conn, echo()));
    ASSERT_TRUE(e);
    EXPECT_EQ(e->error_class(), ErrorClass::NoCredits) << e->what();
    EXPECT_EQ(std::string(e->what()).rfind("server stopped granting SMB credits: needed 1, 0 available after waiting ", 0),
              0u)
        << e->what();
    conn->shutdown();
  }
}

TEST_F(ConnectionTest, KeepAliveFindsADeadPeer) {
  // the peer answers echoes until the third, then goes quiet without hanging up
  std::atomic<int> echoes{0};
  Peer peer([&](const wire::Header& h, const Bytes&) {
    // The counter moves only for echoes, because `&&` skips the increment for other commands.
    // Echoes 1 and 2 are answered, and from the third on the peer stays quiet.
    if (h.command == command::Echo && ++echoes >= 3) return Answer{};
    return Answer{{answer(h, 0, echo_body())}};
  });
  auto conn = open(peer, 500ms);
  conn->set_session_id(7);
  // Well below the 500 ms timeout, so several echoes fit in before the peer goes quiet. The test
  // sends no request of its own until the failure has been noticed.
  conn->set_keepalive(100ms);
  // Bounds the polling loop, so a connection that never notices the dead peer fails the assertion
  // below instead of hanging the test run.
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!conn->failed() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
  EXPECT_GE(echoes.load(), 3) << "an idle connection sends echoes";
  ASSERT_TRUE(conn->failed()) << "a peer that stops answering is noticed without any request of ours";
  auto e = failure(call(*conn, echo()));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->error_class(), ErrorClass::ServerSilent) << e->what();
}

// A READ answer carrying `data` at `offset` (counted from the header), claiming `claimed` bytes.
Bytes read_answer(const wire::Header& h, const Bytes& data, uint8_t offset, uint32_t claimed) {
  Bytes body;
  wire::WireWriter w(body);
  w.u16(17);
  w.u8(offset);
  w.u8(0);
  // The claimed length is independent of `data.size()`, which lets a case announce more bytes than
  // the message carries.
  w.u32(claimed);
  w.u32(0);
  w.u32(0);
  // The fixed fields above take 16 bytes and follow a 64-byte header, so data can start at 80 at
  // the earliest. Offset 96 adds 16 zeros and offset 81 adds one. Offset 40 adds none: the data
  // still sits at 80 and only the field is false.
  if (offset > wire::kReadResponseFixed) w.zeros(offset - wire::kReadResponseFixed);
  body.insert(body.end(), data.begin(), data.end());
  return answer(h, 0, body);
}

TEST_F(ConnectionTest, ReadPayloadLandsInTheCallersBuffer) {
  Bytes data(5000);
  // The multiplier is odd, so the pattern repeats only every 256 bytes, and a payload stored a few
  // bytes off its place doesn't match.
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 13);
  struct Case {
    const char* what;
    uint8_t offset;
    uint32_t claimed;
    std::size_t asked;
    std::optional<std::string> error;
  };
  // Each bad case breaks a single rule. 5000 bytes exceed the 4000 asked for; 6000 claimed bytes
  // fit the 8000 asked for but not the 5000 sent; offset 40 lies in front of the data area. The
  // padded case also shows that getting 5000 bytes when 6000 were asked for is no error.
  const Case cases[] = {
      {"exact", 80, 5000, 5000, std::nullopt},
      {"padded", 96, 5000, 6000, std::nullopt},
      {"more than asked", 80, 5000, 4000, "Invalid data: read response: more data than was asked for"},
      {"past the message", 80, 6000, 8000, "Invalid data: read response: data runs past the end of the message"},
      {"over the header", 40, 5000, 8000, "Invalid data: read response: data overlaps the header"},
  };
  for (const auto& c : cases) {
    Peer peer([&](const wire::Header& h, const Bytes&) {
      if (h.command == command::Read) return Answer{{read_answer(h, data, c.offset, c.claimed)}};
      return Answer{{answer(h, 0, echo_body())}};
    });
    auto conn = open(peer);
    std::vector<std::byte> buf(c.asked, std::byte{0xEE});
    Request r;
    r.command = command::Read;
    wire::encode_read_request({{}, 0, uint32_t(c.asked)}, r.frame);
    // The payload is written straight into `buf`, so the buffer has to stay alive and unmoved
    // until the call is over. `failure()` waits for that before the contents are checked.
    r.read_into = buf;
    auto e = failure(call(*conn, std::move(r)));
    if (c.error) {
      ASSERT_TRUE(e) << c.what;
      EXPECT_EQ(std::string(e->what()), *c.error) << c.what;
    } else {
      ASSERT_FALSE(e) << c.what << ": " << e->what();
      for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), data[i]) << c.what << " " << i;
    }
    // a refused answer was still read to its end: the next one is found where it starts
    EXPECT_EQ(call(*conn, echo()).get().header.command, command::Echo) << c.what;
    conn->shutdown();
  }
}

// The damaged bytes are chosen by what they do to decryption. Tag, associated data and a body byte
// leave the inner header legible, so the client can name the request and refuse just that answer.
// A wrong key or nonce garbles the header too.
TEST_F(ConnectionTest, SealedAnswersAreVerified) {
  const std::string mismatch = "the server's Echo response (message 0) has a signature that doesn't match, so it was refused";
  const Bytes wrong_key(16, 0x33);
  struct Case {
    const char* what;
    std::function<Bytes(Bytes)> treat;
    std::optional<std::string> error;
    bool connection_survives;  // the damage left the header readable, so only this answer is refused
  };
  const Case cases[] = {
      {"sealed", [](Bytes m) { return seal(m); }, std::nullopt, true},
      {"flipped ciphertext byte", [](Bytes m) { m = seal(m); m[crypto::kTransformHeaderSize + 65] ^= 0x01; return m; },
       mismatch, true},
      {"flipped tag byte", [](Bytes m) { m = seal(m); m[4] ^= 0x80; return m; }, mismatch, true},
      {"flipped associated byte", [](Bytes m) { m = seal(m); m[34] ^= 0x01; return m; }, mismatch, true},
      {"in the clear", [](Bytes m) { return m; },
       "the server's Echo response (message 0) isn't signed, so it was refused", true},
      {"flipped nonce byte", [](Bytes m) { m = seal(m); m[20] ^= 0x01; return m; }, std::nullopt, false},
      {"wrong key", [&](Bytes m) { return seal(m, wrong_key); }, std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    int answered = 0;
    Peer peer([&](const wire::Header& h, const Bytes&) {
      // only the first echo gets the treatment; the second shows whether the connection lives on
      return Answer{{answered++ == 0 ? c.treat(answer(h, 0, echo_body())) : seal(answer(h, 0, echo_body()))}};
    });
    auto conn = open(peer);
    sealed_session(*conn, true);
    auto e = failure(call(*conn, echo()));
    // An empty `error` has two meanings in this table: success for this case, and for the last two
    // a failure whose text isn't pinned down. The name tells them apart.
    if (std::string(c.what) == "sealed") {
      EXPECT_FALSE(e) << e->what();
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->error_class(), ErrorClass::Signing) << e->what();
      if (c.error) {
        EXPECT_EQ(std::string(e->what()), *c.error);
      }
    }
    // a nonce or key that garbles the whole message leaves nothing to match: the connection ends
    EXPECT_EQ(!failure(call(*conn, echo())), c.connection_survives);
    auto seals = peer.seals();
    ASSERT_FALSE(seals.empty());
    // Each entry of `seals()` is optional and is set only for a request that arrived sealed.
    EXPECT_TRUE(seals[0]) << "requests of a sealed session are sealed";
    conn->shutdown();
  }
}

TEST_F(ConnectionTest, SealedReadPayloadIsDecryptedInTheCallersBuffer) {
  Bytes data(70000);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 31 + 7);
  struct Case {
    const char* what;
    uint8_t offset;  // 81: the payload starts inside a cipher block
    // Counted from the start of the payload, not of the message. The offset and the transform
    // header are added where the byte is flipped.
    std::optional<std::size_t> flip;  // a payload byte damaged on the way
  };
  for (const Case c : {Case{"aligned", 80, {}}, Case{"unaligned", 81, {}}, Case{"padded", 96, {}},
                       Case{"damaged payload", 80, 40000}, Case{"damaged unaligned", 81, 5}}) {
    SCOPED_TRACE(c.what);
    Peer peer([&](const wire::Header& h, const Bytes&) {
      if (h.command != command::Read) return Answer{{seal(answer(h, 0, echo_body()))}};
      Bytes m = seal(read_answer(h, data, c.offset, uint32_t(data.size())));
      // For the case with offset 81 and flip 5 this damages byte 86 of the sealed message, early
      // in the payload. The case with 40000 does so far behind the header.
      if (c.flip) m[crypto::kTransformHeaderSize + c.offset + *c.flip] ^= 0x04;
      return Answer{{m}};
    });
    auto conn = open(peer);
    sealed_session(*conn, true);
    // Filled with a value other than zero, so the all-zero check after a refused answer proves
    // that the buffer was wiped and not merely left alone.
    std::vector<std::byte> buf(data.size(), std::byte{0xEE});
    Request r;
    r.command = command::Read;
    wire::encode_read_request({{}, 0, uint32_t(buf.size())}, r.frame);
    r.read_into = buf;
    auto e = failure(call(*conn, std::move(r)));
    if (c.flip) {
      ASSERT_TRUE(e);
      EXPECT_EQ(std::string(e->what()),
                "the server's Read response (message 0) has a signature that doesn't match, so it was refused");
      // nothing unverified reaches the caller
      EXPECT_TRUE(std::all_of(buf.begin(), buf.end(), [](std::byte b) { return b == std::byte{0}; }));
    } else {
      ASSERT_FALSE(e) << e->what();
      for (std::size_t i = 0; i < data.size(); ++i) ASSERT_EQ(uint8_t(buf[i]), data[i]) << i;
    }
    EXPECT_EQ(call(*conn, echo()).get().header.command, command::Echo);
    conn->shutdown();
  }
}

TEST_F(ConnectionTest, SealedTreesAndNonces) {
  Peer peer([](const wire::Header& h, const Bytes&) {
    // Grants 8 credits per answer, more than the single one an echo needs, so the 40 calls in a
    // row don't run dry.
    Bytes a = answer(h, 0, echo_body(), 8);
    return Answer{{h.tree_id == 5 ? seal(a) : a}};
  });
  auto conn = open(peer);
  sealed_session(*conn, false);
  conn->seal_tree(5);
  // a sealed tree's requests are sealed, the others' go in the clear
  for (int i = 0; i < 40; ++i) {
    Request r = echo();
    // Odd rounds use the sealed tree 5 and even rounds tree 6. Each call is waited for, so the
    // peer sees requests in loop order and index `i` in the list of seals is round `i`.
    r.tree_id = i % 2 ? 5 : 6;
    call(*conn, std::move(r)).get();
  }
  // a tree's plain answer where a sealed one is due is refused
  Peer liar([](const wire::Header& h, const Bytes&) { return Answer{{answer(h, 0, echo_body())}}; });
  auto conn2 = open(liar);
  sealed_session(*conn2, false);
  conn2->seal_tree(5);
  Request r = echo();
  r.tree_id = 5;
  auto e = failure(call(*conn2, std::move(r)));
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e->what()), "the server's Echo response (message 0) isn't signed, so it was refused");

  auto seals = peer.seals();
  ASSERT_EQ(seals.size(), 40u);
  // Holds the nonces of the 20 sealed requests. Reusing a nonce under one key breaks GCM and CCM
  // alike, so a failed insertion here is a serious defect and not a cosmetic one.
  std::set<Bytes> nonces;
  for (std::size_t i = 0; i < seals.size(); ++i) {
    EXPECT_EQ(seals[i].has_value(), i % 2 == 1) << i;
    if (seals[i]) {
      EXPECT_TRUE(nonces.insert(*seals[i]).second) << "nonce repeated at request " << i;
    }
  }
  conn->shutdown();
  conn2->shutdown();
}

TEST_F(ConnectionTest, AddressForms) {
  asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor listens at once and the kernel completes
  // incoming connections from its backlog, so neither `accept` nor a running `io` is needed.
  asio::ip::tcp::acceptor v4(io, {asio::ip::make_address("127.0.0.1"), 0});
  auto port = std::to_string(v4.local_endpoint().port());
  auto open_at = [&](std::string address) {
    return asio::co_spawn(pool_, Connection::open(pool_.get_executor(), address, 1000ms), asio::use_future).get();
  };
  EXPECT_NO_THROW(open_at("127.0.0.1:" + port)->shutdown());
  EXPECT_NO_THROW(open_at("localhost:" + port)->shutdown());
  // Every IPv6 step reports through `ec` and runs only if the one before it succeeded. A host
  // without IPv6 therefore skips that check instead of failing the test.
  asio::error_code ec;
  asio::ip::tcp::acceptor v6(io);
  v6.open(asio::ip::tcp::v6(), ec);
  if (!ec) v6.bind({asio::ip::make_address("::1"), 0}, ec);
  if (!ec) v6.listen(asio::socket_base::max_listen_connections, ec);
  if (!ec) {
    auto p6 = std::to_string(v6.local_endpoint().port());
    EXPECT_NO_THROW(open_at("[::1]:" + p6)->shutdown());
  }
  // In order: a bracket left open, an empty port, a port above 65535, an empty host, text behind
  // the bracket, and a port that isn't all digits. The text "0 address(es) tried" shows they are
  // refused before any connection attempt.
  for (std::string bad : {"[::1", "host:", "127.0.0.1:99999", ":445", "[::1]x", "127.0.0.1:4a"}) {
    try {
      open_at(bad);
      ADD_FAILURE() << bad;
    } catch (const Error& e) {
      EXPECT_EQ(e.error_class(), ErrorClass::ConnectFailed) << bad;
      EXPECT_EQ(std::string(e.what()), "could not connect to " + bad + ": 0 address(es) tried");
    }
  }
}

TEST(CreditWindow, FirstComeFirstServed) {
  CreditWindow w;
  w.grant(4);
  EXPECT_TRUE(w.try_take(3));
  auto big = std::make_shared<CreditWaiter>();
  big->needed = 4;
  auto small = std::make_shared<CreditWaiter>();
  small->needed = 1;
  // Only 1 of the 4 credits is left after the first take. A refused take must leave the window
  // unchanged, which the counts further down depend on.
  EXPECT_FALSE(w.try_take(5));
  w.enqueue(big);
  // one credit is free, but a later small request must not overtake the waiting big one
  EXPECT_FALSE(w.try_take(1));
  w.enqueue(small);
  auto served = w.settle(3, 5);  // the answer to the 3-credit request grants 5: 6 free
  ASSERT_EQ(served.size(), 2u);
  EXPECT_EQ(served[0], big);
  EXPECT_EQ(served[1], small);
  // One credit was free and 5 are granted, which makes 6. The waiters take 4 and 1, so 1 stays
  // available. The first request's 3 credits are settled, so the 5 just handed out are
  // outstanding, and the total is 6.
  EXPECT_EQ(w.available(), 1u);
  EXPECT_EQ(w.outstanding(), 5u);
  EXPECT_EQ(w.total(), 6u);
  // a lying server can't overflow the count
  w.settle(0, 0xFFFF);
  for (int i = 0; i < 100; ++i) w.settle(0, 0xFFFF);
  // The 101 grants of 65535 add up to 6619035, far above the limit of 1048576, so the bound holds
  // only if the window caps the count.
  EXPECT_LE(w.available(), 1u << 20);
}

// MS-SMB2 3.2.5.1.9: an answer of STATUS_NETWORK_SESSION_EXPIRED makes the client sign the
// session in again on the same connection, once, and send the request again.
TEST_F(ConnectionTest, ExpiredSessionSignsInAgainOnceAndResends) {
  constexpr uint32_t kExpired = 0xC000035C;
  constexpr uint32_t kLogonFailure = 0xC000006D;
  struct Case {
    const char* what;
    uint32_t sign_in_status;
    int expiries;  // how many echoes in a row the server answers "expired"
    std::optional<ErrorClass> fails;
    std::string text;
    // Commands in the order the peer must receive them. This catches a second sign-in or one
    // resend too many, which the final error alone would not show.
    std::vector<uint16_t> seen;
  };
  const Case cases[] = {
      {"signed in again", 0, 1, std::nullopt, "", {command::Echo, command::SessionSetup, command::Echo}},
      {"sign-in refused", kLogonFailure, 1, ErrorClass::SessionExpired, "Session expired and reauthentication failed",
       {command::Echo, command::SessionSetup}},
      {"expired again", 0, 2, ErrorClass::Protocol, "Protocol error: STATUS_NETWORK_SESSION_EXPIRED during Echo",
       {command::Echo, command::SessionSetup, command::Echo}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The peer's callback and the test body both use `seen`, so both take this lock.
    std::mutex mu;
    std::vector<uint16_t> seen;
    int echoes = 0;
    Peer peer([&](const wire::Header& h, const Bytes&) {
      std::lock_guard lk(mu);
      seen.push_back(h.command);
      if (h.command == command::SessionSetup) {
        EXPECT_EQ(h.session_id, 7u) << "the same session is signed in again";
        return Answer{{answer(h, c.sign_in_status, {9, 0, 0, 0, 72, 0, 0, 0})}};
      }
      // Session setups have returned above and aren't counted. With `expiries` 1 the first echo is
      // refused and the resent one succeeds. With 2 the resent one is refused as well, and the
      // client must report that instead of signing in a second time.
      if (++echoes <= c.expiries) return Answer{{answer(h, kExpired, {9, 0, 0, 0, 0, 0, 0, 0, 0})}};
      return Answer{{answer(h, 0, echo_body())}};
    });
    auto conn = open(peer);
    conn->set_session_id(7);
    SessionInfo info;
    // Has to agree with the id set on the connection, since the peer checks that the repeated
    // sign-in carries session 7.
    info.session_id = 7;
    ClientConfig config;
    config.username = "user";
    config.password = "secret";
    auto client = std::make_shared<ClientImpl>(conn, config, ClientOptions{}, info);
    std::optional<Error> err;
    try {
      asio::co_spawn(pool_, client->request(client->link(), echo()), asio::use_future).get();
    } catch (const Error& e) {
      err = e;
    }
    if (c.fails) {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->error_class(), *c.fails);
      EXPECT_EQ(std::string(err->what()), c.text);
    } else {
      EXPECT_FALSE(err) << err->what();
    }
    std::lock_guard lk(mu);
    EXPECT_EQ(seen, c.seen);
  }
}

}  // namespace
}  // namespace vantrel::smb

// Related chains against scripted servers that mishandle them: one that signs each part of a chain
// before it sets NextCommand and padding, one that does not apply the related handle of an IOCTL.
// The same operations then go one by one, every lone answer verified; what a chain may have done
// already is not done twice; a sealed chain whose tag fails is not sent again.
#include <atomic>

#include <asio/co_spawn.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_future.hpp>
#include <gtest/gtest.h>

#include "client_impl.hpp"
#include "error_texts.hpp"
#include "scripted_peer.hpp"
#include "wire/bytes.hpp"
#include "wire/compound.hpp"
#include "wire/create.hpp"
#include "wire/ioctl.hpp"
#include "wire/query_directory.hpp"

namespace vantrel::smb {
namespace {

using namespace test_peer;

const wire::FileId kOpened{0x10, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x1F};
const wire::FileId kEarlier{0x20, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 0x2F};

// An IOCTL answer body (MS-SMB2 2.2.32) with no output.
Bytes ioctl_body() {
  Bytes b(49, 0);
  b[0] = 49;
  return b;
}
Bytes query_directory_body() {
  Bytes b(9, 0);
  b[0] = 9;
  return b;
}

// The FileId a request names, where its command puts it.
wire::FileId named_id(std::span<const uint8_t> part, uint16_t command) {
  wire::FileId id;
  const auto at = wire::kHeaderSize + *wire::request_file_id_offset(command);
  std::copy_n(part.begin() + static_cast<std::ptrdiff_t>(at), 16, id.begin());
  return id;
}

// How a scripted server answers: each part of a chain gets `body(command)`, with the status that
// `status(index in the chain, command)` gives it.
struct Server {
  bool signs = false;
  // signs each part of a chain before it joins them, so that every part but the last fails
  bool signs_chain_wrongly = false;
  bool signs_lone_wrongly = false;
  // seals every answer with a key that is not the session's
  bool seals_wrongly = false;
  // answers no part of a chain from this one on (lone requests it answers)
  std::optional<std::size_t> drops_from;
  std::function<uint32_t(std::size_t, uint16_t)> status = [](std::size_t, uint16_t) { return 0u; };
};

Bytes body_for(uint16_t command) {
  switch (command) {
    case command::Create: return create_body(kOpened);
    case command::Close: return close_body();
    case command::Ioctl: return ioctl_body();
    default: return query_directory_body();
  }
}

// What the server saw: per message, its parts' commands and the FileIds they named.
struct Seen {
  std::mutex mu;
  std::vector<std::vector<std::pair<uint16_t, std::optional<wire::FileId>>>> messages;
  std::size_t count() {
    std::lock_guard lk(mu);
    return messages.size();
  }
};

Script script(const Server& server, Seen& seen) {
  return [&server, &seen](const wire::Header& first, const Bytes& msg) {
    // the echo that opens the session's credit window
    if (first.command == command::Echo) return Answer{{answer(first, 0, {4, 0, 0, 0}, 32)}};
    auto parts = wire::split_compound(msg);
    std::vector<Bytes> answers;
    std::vector<std::pair<uint16_t, std::optional<wire::FileId>>> named;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const auto h = wire::decode_header(parts[i]);
      std::optional<wire::FileId> id;
      if (wire::request_file_id_offset(h.command)) id = named_id(parts[i], h.command);
      named.emplace_back(h.command, id);
      const uint32_t st = parts.size() > 1 ? server.status(i, h.command) : 0u;
      answers.push_back(answer(h, st, st ? Bytes{9, 0, 0, 0, 0, 0, 0, 0, 0} : body_for(h.command)));
    }
    {
      std::lock_guard lk(seen.mu);
      seen.messages.push_back(named);
    }
    if (parts.size() > 1 && server.drops_from) {
      answers.resize(std::min(answers.size(), *server.drops_from));
      if (answers.empty()) return Answer{};
    }
    std::array<uint8_t, 16> wrong = kKey;
    wrong[0] ^= 1;
    if (answers.size() == 1) {
      Bytes one = answers[0];
      if (server.signs) one = sign(one, server.signs_lone_wrongly ? std::span<const uint8_t>(wrong) : kKey);
      if (server.seals_wrongly) one = seal(one, Bytes(16, 0x33));
      return Answer{{one}};
    }
    if (server.signs_chain_wrongly)
      for (auto& a : answers) a = sign(a, kKey);
    std::vector<std::span<const uint8_t>> spans(answers.begin(), answers.end());
    Bytes joined;
    auto starts = wire::join_compound(spans, true, joined);
    if (server.signs && !server.signs_chain_wrongly) {
      for (std::size_t i = 0; i < starts.size(); ++i) {
        const std::size_t end = i + 1 < starts.size() ? starts[i + 1] : joined.size();
        Bytes part(joined.begin() + starts[i], joined.begin() + end);
        part = sign(part, kKey);
        std::copy(part.begin(), part.end(), joined.begin() + starts[i]);
      }
    }
    if (server.seals_wrongly) joined = seal(joined, Bytes(16, 0x33));
    return Answer{{joined}};
  };
}

Request create_part() {
  Request r;
  r.command = command::Create;
  r.tree_id = 1;
  wire::CreateRequest cr;
  cr.path = "srvsvc";
  cr.desired_access = wire::access::ReadData;
  wire::encode_create_request(cr, r.frame);
  return r;
}
Request ioctl_part(const wire::FileId& id) {
  Request r;
  r.command = command::Ioctl;
  r.tree_id = 1;
  wire::IoctlRequest io;
  io.ctl_code = wire::kFsctlPipeTransceive;
  io.file_id = id;
  io.max_output = 1024;
  wire::encode_ioctl_request(io, r.frame);
  return r;
}
Request query_part(const wire::FileId& id) {
  Request r;
  r.command = command::QueryDirectory;
  r.tree_id = 1;
  wire::QueryDirectoryRequest q;
  q.file_id = id;
  q.output_length = 4096;
  wire::encode_query_directory_request(q, r.frame);
  return r;
}

class ChainFallback : public ::testing::Test {
 protected:
  // A client signed in on a connection to `peer`, signing when `required`, sealing when `sealed`.
  std::shared_ptr<ClientImpl> client(const Peer& peer, bool required, bool sealed = false) {
    auto conn = connect_to(pool_, peer);
    signed_session(*conn, required);
    if (sealed) sealed_session(*conn, true);
    SessionInfo info;
    info.sealed = sealed;
    info.dialect = wire::dialect::Smb202;
    info.session_id = kSessionId;
    info.signing = required;
    return std::make_shared<ClientImpl>(conn, ClientConfig{}, ClientOptions{}, info);
  }
  std::vector<Response> chain(ClientImpl& c, std::vector<Request> reqs) {
    return asio::co_spawn(pool_, c.request_chain(c.link(), std::move(reqs)), asio::use_future).get();
  }
  asio::thread_pool pool_{2};
};

TEST_F(ChainFallback, WronglySignedChainsGoOneByOneWhileLoneAnswersVerify) {
  for (bool required : {false, true}) {
    Server server;
    server.signs = true;
    server.signs_chain_wrongly = true;
    Seen seen;
    Peer peer(script(server, seen));
    auto c = client(peer, required);
    std::vector<Request> reqs;
    reqs.push_back(create_part());
    reqs.push_back(related_close(1));
    auto answers = chain(*c, std::move(reqs));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[0].status(), 0u);
    EXPECT_EQ(answers[1].status(), 0u);
    EXPECT_EQ(wire::decode_create_response(answers[0].message).file_id, kOpened);
    EXPECT_TRUE(c->link()->one_by_one);
    {
      std::lock_guard lk(seen.mu);
      ASSERT_EQ(seen.messages.size(), 4u) << "the chain, a CLOSE of what it opened, then its two parts alone";
      EXPECT_EQ(seen.messages[1].size(), 1u);
      EXPECT_EQ(seen.messages[1][0].first, command::Close);
      EXPECT_EQ(seen.messages[1][0].second, kOpened);
      EXPECT_EQ(seen.messages[2][0].first, command::Create);
      // the lone CLOSE names the handle the lone CREATE opened
      EXPECT_EQ(seen.messages[3][0].second, kOpened);
    }
    // and from now on on this connection, one by one from the start
    std::vector<Request> again;
    again.push_back(create_part());
    again.push_back(related_close(1));
    EXPECT_EQ(chain(*c, std::move(again)).size(), 2u);
    EXPECT_EQ(seen.count(), 6u) << (required ? "signing required" : "signing not required");
  }
}

TEST_F(ChainFallback, RefusedRelatedHandleGoesAloneWithTheHandleAndNothingIsOpenedTwice) {
  for (uint32_t refusal : {0xC0000010u, 0xC0000008u, 0xC0000128u, 0xC000000Du}) {
    Server server;
    server.status = [refusal](std::size_t i, uint16_t) { return i == 0 ? 0u : refusal; };
    Seen seen;
    Peer peer(script(server, seen));
    auto c = client(peer, false);
    std::vector<Request> reqs;
    reqs.push_back(create_part());
    reqs.push_back(ioctl_part(wire::kRelatedFileId));
    auto answers = chain(*c, std::move(reqs));
    ASSERT_EQ(answers.size(), 2u);
    EXPECT_EQ(answers[1].status(), 0u) << nt_status_name(refusal);
    EXPECT_TRUE(c->link()->one_by_one);
    std::lock_guard lk(seen.mu);
    ASSERT_EQ(seen.messages.size(), 2u) << "the chain, then the IOCTL alone";
    ASSERT_EQ(seen.messages[1].size(), 1u);
    EXPECT_EQ(seen.messages[1][0].first, command::Ioctl);
    EXPECT_EQ(seen.messages[1][0].second, kOpened);
  }
}

TEST_F(ChainFallback, ADroppedChainGoesOneByOneWithoutWaitingForTheTimeOut) {
  // The server answers lone requests and ECHOs but drops a chain, wholly or from its second part
  // on. The client's time-out is 2 s: waiting for it would fail the chain as timed out.
  struct Case {
    const char* what;
    std::size_t drops_from;
    std::size_t closes;  // what the chain opened, closed before the CREATE goes again
  };
  const Case cases[] = {{"the whole chain dropped", 0, 0}, {"all but its CREATE dropped", 1, 1}};
  for (const auto& cs : cases) {
    Server server;
    server.drops_from = cs.drops_from;
    Seen seen;
    Peer peer(script(server, seen));
    auto c = client(peer, false);
    std::vector<Request> reqs;
    reqs.push_back(create_part());
    reqs.push_back(ioctl_part(wire::kRelatedFileId));
    auto answers = chain(*c, std::move(reqs));
    ASSERT_EQ(answers.size(), 2u) << cs.what;
    EXPECT_EQ(answers[0].status(), 0u) << cs.what;
    EXPECT_EQ(answers[1].status(), 0u) << cs.what;
    EXPECT_TRUE(c->link()->one_by_one) << cs.what;
    std::lock_guard lk(seen.mu);
    // the chain, then (after the ECHO the client probed with) the CLOSE, the CREATE and the IOCTL
    std::vector<uint16_t> lone;
    for (std::size_t i = 1; i < seen.messages.size(); ++i) {
      ASSERT_EQ(seen.messages[i].size(), 1u) << cs.what;
      if (seen.messages[i][0].first != command::Echo) lone.push_back(seen.messages[i][0].first);
    }
    std::vector<uint16_t> want;
    if (cs.closes) want.push_back(command::Close);
    want.push_back(command::Create);
    want.push_back(command::Ioctl);
    EXPECT_EQ(lone, want) << cs.what;
    EXPECT_EQ(seen.messages.back()[0].second, kOpened) << cs.what;
  }
}

TEST_F(ChainFallback, WhatStaysRefused) {
  struct Case {
    const char* what;
    Server server;
    bool sealed;
    bool earlier_handle;  // the chain works on a handle opened before it
    std::size_t messages;  // what the server sees in all
  };
  Server lone_wrong;
  lone_wrong.signs = true;
  lone_wrong.signs_chain_wrongly = true;
  lone_wrong.signs_lone_wrongly = true;
  Server chain_wrong;
  chain_wrong.signs = true;
  chain_wrong.signs_chain_wrongly = true;
  Server sealed_wrong;
  sealed_wrong.seals_wrongly = true;
  const Case cases[] = {
      // alone too the signature fails: that is never accepted (the chain, the CLOSE of what it
      // opened, the CREATE alone)
      {"lone answers signed wrongly", lone_wrong, false, false, 3},
      // listing batches on an open folder may have been read already: not asked twice
      {"a chain on an earlier handle", chain_wrong, false, true, 1},
      // a seal's tag covers the whole chain: a bad one is damage, not a server's way with chains
      {"a chain sealed wrongly", sealed_wrong, true, false, 1},
  };
  for (const auto& cs : cases) {
    Seen seen;
    Peer peer(script(cs.server, seen));
    auto c = client(peer, true, cs.sealed);
    std::vector<Request> reqs;
    if (cs.earlier_handle) {
      reqs.push_back(query_part(kEarlier));
      reqs.push_back(query_part(wire::kRelatedFileId));
    } else {
      reqs.push_back(create_part());
      reqs.push_back(related_close(1));
    }
    try {
      chain(*c, std::move(reqs));
      ADD_FAILURE() << cs.what << ": accepted";
    } catch (const Error& e) {
      EXPECT_TRUE(errors::is_signature_mismatch(e)) << cs.what << ": " << e.what();
    }
    EXPECT_FALSE(c->link()->one_by_one) << cs.what;
    EXPECT_EQ(seen.count(), cs.messages) << cs.what;
  }
}

}  // namespace
}  // namespace vantrel::smb

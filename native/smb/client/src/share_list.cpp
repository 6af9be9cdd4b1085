// The share list (MS-SRVS NetShareEnumAll over the srvsvc pipe on IPC$): the pipe opened and bound
// in one chain, kept open between listings, and the pipe exchanges (FSCTL_PIPE_TRANSCEIVE, then
// READs while the server holds more of the reply).
#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include "client_impl.hpp"
#include "connection_set.hpp"
#include "crypto/random.hpp"
#include "error_texts.hpp"
#include "rpc.hpp"
#include "wire/bytes.hpp"
#include "wire/compound.hpp"
#include "wire/ioctl.hpp"
#include "wire/read.hpp"
#include "wire/tree_connect.hpp"

namespace vantrel::smb {

namespace {

// Whether `reply` holds whole DCE/RPC fragments ending with the last one (MS-RPCE 2.2.2.3:
// pfc_flags at byte 3, PFC_LAST_FRAG 0x02; frag_length at byte 8).
bool rpc_reply_complete(std::span<const uint8_t> reply) {
  std::size_t pos = 0;
  while (pos + 10 <= reply.size()) {
    std::size_t frag = wire::load_u16(&reply[pos + 8]);
    if (frag < 16) throw errors::invalid_data("RPC reply: fragment shorter than its header");
    if (pos + frag > reply.size()) return false;
    bool last = reply[pos + 3] & 0x02;
    pos += frag;
    if (last) {
      if (pos != reply.size()) throw errors::invalid_data("RPC reply: data after the last fragment");
      return true;
    }
  }
  return false;
}

constexpr std::size_t kMaxRpcReply = 16 * 1024 * 1024;

}  // namespace

namespace {

uint32_t pipe_max_out(const Link& link) { return std::min<uint32_t>(link.info.server.max_transact_size, 65536); }

Request transceive_part(const Link& link, uint32_t tree_id, const wire::FileId& pipe, std::span<const uint8_t> pdu) {
  const uint32_t max_out = pipe_max_out(link);
  Request r;
  r.command = command::Ioctl;
  r.tree_id = tree_id;
  wire::IoctlRequest io;
  io.ctl_code = wire::kFsctlPipeTransceive;
  io.file_id = pipe;
  io.input = pdu;
  io.max_output = max_out;
  wire::encode_ioctl_request(io, r.frame);
  r.expected_response = max_out;
  return r;
}

}  // namespace

asio::awaitable<std::vector<uint8_t>> ClientImpl::pipe_transceive(const std::shared_ptr<Link>& link, uint32_t tree_id,
                                                                  const wire::FileId& pipe, std::vector<uint8_t> pdu) {
  // STATUS_BUFFER_OVERFLOW: the reply is longer than the buffer; READs fetch the rest (MS-SMB2 3.3.5.15.3)
  Response resp = co_await request(link, transceive_part(*link, tree_id, pipe, pdu), wire::status::BufferOverflow);
  co_return co_await pipe_reply(link, tree_id, pipe, resp);
}

asio::awaitable<std::vector<uint8_t>> ClientImpl::pipe_reply(const std::shared_ptr<Link>& link, uint32_t tree_id,
                                                             const wire::FileId& pipe, const Response& transceived) {
  const uint32_t max_out = pipe_max_out(*link);
  auto out = wire::decode_ioctl_response(transceived.message).output;
  std::vector<uint8_t> reply(out.begin(), out.end());
  while (!rpc_reply_complete(reply)) {
    Request rd;
    rd.command = command::Read;
    rd.tree_id = tree_id;
    wire::ReadRequest rr;
    rr.file_id = pipe;
    rr.length = max_out;
    wire::encode_read_request(rr, rd.frame);
    rd.expected_response = max_out;
    Response more = co_await request(link, std::move(rd), wire::status::BufferOverflow);
    auto data = wire::decode_read_response(more.message);
    if (data.empty()) throw errors::invalid_data("RPC reply: the pipe ended in the middle of a reply");
    if (reply.size() + data.size() > kMaxRpcReply) throw errors::invalid_data("RPC reply: too long");
    reply.insert(reply.end(), data.begin(), data.end());
  }
  co_return reply;
}

asio::awaitable<std::vector<ShareInfo>> ClientImpl::list_shares() {
  for (int round = 0;; ++round) {
    auto l = link();
    std::optional<Error> loss;
    try {
      co_return co_await list_shares_on(l);
    } catch (const Error& e) {
      loss = e;
    }
    co_await retry_after(l, *loss, round);
  }
}

asio::awaitable<std::vector<ShareInfo>> ClientImpl::enumerate_shares(const std::shared_ptr<Link>& link,
                                                                     SharePipe& kept) {
  auto self_ = self();
  PipeTransceive transceive = [self_, link, tree_id = kept.tree_id,
                               id = kept.pipe](std::vector<uint8_t> pdu) -> asio::awaitable<std::vector<uint8_t>> {
    co_return co_await self_->pipe_transceive(link, tree_id, id, std::move(pdu));
  };
  co_return co_await share_enum(std::move(transceive), link->conn->host(), kept.binding);
}

void ClientImpl::keep_share_pipe(const std::shared_ptr<Link>& link, SharePipe pipe) {
  {
    std::lock_guard lk(mu_);
    // one kept pipe a session: a second one, opened while the first was in use, goes
    if (!share_pipe_ && !closed_ && link_ == link) {
      share_pipe_ = pipe;
      return;
    }
  }
  drop_share_pipe_later(link, pipe);
}

void ClientImpl::drop_share_pipe_later(const std::shared_ptr<Link>& link, SharePipe pipe) {
  close_later(link, pipe.tree_id, pipe.pipe);
}

asio::awaitable<std::vector<ShareInfo>> ClientImpl::list_shares_on(const std::shared_ptr<Link>& link) {
  // The srvsvc pipe of an earlier call on this connection, bound already: one round trip.
  std::optional<SharePipe> kept;
  {
    std::lock_guard lk(mu_);
    if (share_pipe_ && share_pipe_->generation == link->generation) kept = std::exchange(share_pipe_, std::nullopt);
    // a pipe of an older connection went with it
    else share_pipe_.reset();
  }
  if (kept) {
    std::optional<Error> failed;
    try {
      auto shares = co_await enumerate_shares(link, *kept);
      keep_share_pipe(link, *kept);
      co_return shares;
    } catch (const Error& e) {
      failed = e;
    }
    if (is_connection_loss(*failed)) throw *failed;
    // the server may have closed the pipe or its tree: a fresh one answers as the first call did
    drop_share_pipe_later(link, *kept);
  }

  // IPC$ stays connected with the connection, as for DFS referrals
  const uint32_t tree_id = (co_await helper_tree(link, "IPC$")).tree_id;
  std::vector<ShareInfo> shares;
  std::exception_ptr failure;
  std::optional<wire::FileId> pipe;
  try {
    wire::CreateRequest cr;
    cr.path = "srvsvc";
    cr.desired_access = wire::access::ReadData | wire::access::WriteData | wire::access::ReadAttributes |
                        wire::access::ReadControl | wire::access::Synchronize;
    cr.share_access = wire::share_access::Read | wire::share_access::Write;
    // the open and the bind in one message
    std::vector<Request> chain;
    Request open;
    open.command = command::Create;
    open.tree_id = tree_id;
    wire::encode_create_request(cr, open.frame);
    chain.push_back(std::move(open));
    const auto bind = srvsvc_bind_request();
    chain.push_back(transceive_part(*link, tree_id, wire::kRelatedFileId, bind));
    auto answers = co_await request_chain(link, std::move(chain));
    if (answers[0].status() != wire::status::Success) throw errors::protocol(answers[0].status(), command::Create);
    pipe = wire::decode_create_response(answers[0].message).file_id;
    const uint32_t st = answers[1].status();
    if (st != wire::status::Success && st != wire::status::BufferOverflow) throw errors::protocol(st, command::Ioctl);
    SharePipe fresh;
    fresh.generation = link->generation;
    fresh.tree_id = tree_id;
    fresh.pipe = *pipe;
    fresh.binding = srvsvc_bound(co_await pipe_reply(link, tree_id, *pipe, answers[1]));
    shares = co_await enumerate_shares(link, fresh);
    keep_share_pipe(link, fresh);
    co_return shares;
  } catch (...) {
    failure = std::current_exception();
  }
  if (pipe) {
    try {
      co_await close_file(link, tree_id, *pipe);
    } catch (...) {
    }
  }
  std::rethrow_exception(failure);
}

}  // namespace vantrel::smb

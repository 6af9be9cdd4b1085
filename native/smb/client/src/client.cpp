// The client over its current connection: connecting and signing in, requests (a session the
// server reports expired signs in again), tree connects, CREATE and CLOSE, and the session's end.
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

asio::awaitable<std::shared_ptr<Client>> Client::connect(asio::any_io_executor ex, ClientConfig config) {
  ClientOptions defaults;
  co_return co_await connect_with(std::move(ex), std::move(config), std::move(defaults));
}

// The connection is opened outside the try block, since a failed open leaves nothing to shut down.
// From then on any failure, in negotiation, sign-in or building the client, shuts the connection
// down before the exception goes on, so a half signed-in connection does not stay open.
asio::awaitable<std::shared_ptr<Client>> connect_with(asio::any_io_executor ex, ClientConfig config,
                                                     ClientOptions options) {
  auto conn = co_await Connection::open(ex, config.address, config.timeout);
  std::exception_ptr failure;
  try {
    std::array<uint8_t, 16> client_guid;
    crypto::random_bytes(client_guid);
    SessionInfo info = co_await negotiate(*conn, options, client_guid);
    co_await sign_in(*conn, info, config);
    co_return std::make_shared<ClientImpl>(conn, std::move(config), std::move(options), std::move(info));
  } catch (...) {
    failure = std::current_exception();
  }
  conn->shutdown();
  std::rethrow_exception(failure);
}

// Decides between retry and failure: retry_after() recovers only for these classes. A status the
// server answered with must stay outside the list, or a plain refusal would cause reconnects.
bool is_connection_loss(const Error& e) {
  switch (e.error_class()) {
    case ErrorClass::Disconnected:
    case ErrorClass::Io:
    case ErrorClass::Timeout:
    case ErrorClass::SendLost:
    case ErrorClass::SendTimeout:
    case ErrorClass::ServerSilent:
      return true;
    default:
      return false;
  }
}

std::string to_smb_path(std::string_view path) {
  std::string out;
  std::size_t i = 0;
  // The bound is <= so that an empty tail is handled like any empty part; substr() accepts a start
  // equal to the size. For "/x/./y/" the parts are "", "x", ".", "y" and "", which gives "x\y". An
  // empty path gives an empty string, and ".." is kept as it is.
  while (i <= path.size()) {
    std::size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    auto part = path.substr(i, j - i);
    if (!part.empty() && part != ".") {
      if (!out.empty()) out += '\\';
      out += part;
    }
    i = j + 1;
  }
  return out;
}

// client_guid_ is copied in the initializer list, before the body moves `info` into the link;
// reading it after that move would find a moved-from object.
ClientImpl::ClientImpl(std::shared_ptr<Connection> conn, ClientConfig config, ClientOptions options,
                       SessionInfo info)
    : config_(std::move(config)), options_(std::move(options)), client_guid_(info.offered.client_guid) {
  link_ = std::make_shared<Link>();
  link_->conn = std::move(conn);
  link_->info = std::move(info);
}

ClientImpl::~ClientImpl() { link_->conn->shutdown(); }

// Returns a shared copy taken under the lock. An operation keeps using that one link to its end,
// even if a recovery replaces link_ meanwhile, so its tree and file ids stay matched to the
// connection they came from.
std::shared_ptr<Link> ClientImpl::link() const {
  std::lock_guard lk(mu_);
  return link_;
}

void ClientImpl::add_tree(const std::shared_ptr<TreeImpl>& tree) {
  std::lock_guard lk(mu_);
  // The list holds weak pointers, so trees the callers have dropped are swept out here, on each
  // add, and the list does not grow with dead entries.
  std::erase_if(trees_, [](const auto& w) { return w.expired(); });
  trees_.push_back(tree);
}

uint32_t ClientImpl::read_chunk(const Link& link) const {
  // Without multi-credit support one request may carry at most 64 KiB. With a setting of 1 MiB and
  // a server limit of 8 MiB the result is 1 MiB with multi-credit and 65536 without; it is never
  // below 4096.
  uint32_t limit = link.info.multi_credit ? options_.max_read_chunk : 65536;
  return std::max<uint32_t>(4096, std::min(limit, link.info.server.max_read_size));
}

asio::awaitable<Response> ClientImpl::request(const std::shared_ptr<Link>& link, Request req, uint32_t also_ok) {
  uint16_t cmd = req.command;
  std::optional<Request> again;
  if (cmd != command::SessionSetup) again = req;  // kept for a re-send after signing in again
  Response resp = co_await link->conn->call(std::move(req));
  if (resp.status() == wire::status::NetworkSessionExpired && again) {
    // MS-SMB2 3.2.5.1.9: sign the session in again, once, then send the request again
    co_await reauthenticate(link);
    resp = co_await link->conn->call(std::move(*again));
  }
  // The check also covers the answer to the re-sent request: a session reported expired a second
  // time is thrown as a protocol error, not signed in once more.
  uint32_t st = resp.status();
  if (st != wire::status::Success && st != also_ok)
    throw errors::protocol(st, cmd);
  co_return resp;
}

void ClientImpl::close_later(const std::shared_ptr<Link>& link, uint32_t tree_id, const wire::FileId& id) {
  Request r;
  r.command = command::Close;
  r.tree_id = tree_id;
  wire::encode_close_request(id, r.frame);
  // Only the connection is held, not the client: the client's end must not wait for this, nor
  // run from it while the executor winds down.
  auto work = [conn = link->conn, r = std::move(r)]() mutable -> asio::awaitable<void> {
    try {
      co_await conn->call(std::move(r));
    } catch (const Error&) {
      // the connection or the tree went first, and the handle with it
    }
  };
  // The callable itself is handed over, not the result of calling it: the coroutine uses the
  // lambda's captures, so the lambda must live as long as the coroutine runs, and co_spawn keeps
  // it.
  asio::co_spawn(link->conn->executor(), std::move(work), asio::detached);
}

asio::awaitable<void> ClientImpl::reauthenticate(const std::shared_ptr<Link>& link) {
  bool ok = true;
  try {
    co_await smb::reauthenticate(*link->conn, link->info, config_);
  } catch (const Error& e) {
    // A lost connection passes through unchanged so that retry_after() can still recognise it and
    // recover. Any other Error is reported as an expired session.
    if (is_connection_loss(e)) throw;
    ok = false;
  }
  if (!ok) throw errors::session_expired();
}

asio::awaitable<uint32_t> ClientImpl::tree_connect(const std::shared_ptr<Link>& link, const std::string& share,
                                                   wire::TreeConnectResponse* answer) {
  const SessionInfo& info = link->info;
  Request r;
  r.command = command::TreeConnect;
  std::string host = link->conn->host();
  // A host containing a colon, such as an IPv6 literal, is put in brackets inside the UNC path.
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  wire::encode_tree_connect_request("\\\\" + host + "\\" + share, r.frame);
  if (info.dialect == wire::dialect::Smb311 && !info.guest && !info.anonymous) {
    // MS-SMB2 3.3.5.7: on 3.1.1 a server drops an unsigned tree connect of a signed-in user;
    // the signed answer stands in for validate-negotiate
    r.force_sign = true;
    r.require_signed_response = true;
  }
  Response resp = co_await request(link, std::move(r));
  auto tc = wire::decode_tree_connect_response(resp.message);
  if (answer) *answer = tc;
  uint32_t tree_id = resp.header.tree_id;
  // When the whole session is sealed already, the share's flag needs no further step. Otherwise
  // sealing is switched on for this tree id alone, before the id is returned and any request can
  // use it.
  if ((tc.share_flags & wire::share_flags::EncryptData) && !info.sealed) {
    // MS-SMB2 3.2.5.5: the share requires sealing; without a cipher it cannot be used
    if (info.cipher && !info.guest && !info.anonymous) {
      link->conn->seal_tree(tree_id);
    } else {
      try {
        co_await tree_disconnect(link, tree_id);
      } catch (const Error&) {
        // the share is unusable either way; the encryption failure is what the caller needs
      }
      throw errors::encryption_server(share);
    }
  }
  bool validate = false;
  if ((info.dialect == wire::dialect::Smb300 || info.dialect == wire::dialect::Smb302) && !info.guest &&
      !info.anonymous) {
    // exchange() lets a single tree connect per link run the check; later ones see true and skip
    // it. It sits inside the condition so that a guest or anonymous session, or another dialect,
    // does not set the flag.
    validate = !link->validated.exchange(true);
  }
  if (validate) {
    std::exception_ptr failure;
    try {
      co_await validate_negotiate(*link->conn, info, tree_id);
    } catch (...) {
      failure = std::current_exception();
    }
    if (failure) {
      // MS-SMB2 3.2.5.14.12: an unconfirmed negotiation ends the connection
      link->conn->shutdown();
      std::rethrow_exception(failure);
    }
  }
  co_return tree_id;
}

asio::awaitable<void> ClientImpl::tree_disconnect(const std::shared_ptr<Link>& link, uint32_t tree_id) {
  Request r;
  r.command = command::TreeDisconnect;
  r.tree_id = tree_id;
  wire::encode_tree_disconnect_request(r.frame);
  co_await request(link, std::move(r));
  // Unsealed only after the server has accepted the disconnect, because the disconnect request
  // itself still belongs to the sealed tree. If the request throws, the tree stays marked as
  // sealed.
  link->conn->unseal_tree(tree_id);
}

asio::awaitable<wire::CreateResponse> ClientImpl::create(const std::shared_ptr<Link>& link, uint32_t tree_id,
                                                         const wire::CreateRequest& req, bool dfs) {
  Response resp = co_await request(link, create_request(tree_id, req, dfs));
  co_return wire::decode_create_response(resp.message);
}

// Only builds the request and sends nothing, so the same CREATE can be sent alone or placed in a
// compound chain.
Request ClientImpl::create_request(uint32_t tree_id, const wire::CreateRequest& req, bool dfs) {
  Request r;
  r.command = command::Create;
  r.tree_id = tree_id;
  r.dfs = dfs;
  wire::encode_create_request(req, r.frame);
  return r;
}

// Unlike close_later(), this waits for the answer and throws when the server refuses, so cleanup
// paths that do not care have to catch.
asio::awaitable<void> ClientImpl::close_file(const std::shared_ptr<Link>& link, uint32_t tree_id,
                                             const wire::FileId& id) {
  Request r;
  r.command = command::Close;
  r.tree_id = tree_id;
  wire::encode_close_request(id, r.frame);
  Response resp = co_await request(link, std::move(r));
  wire::decode_close_response(resp.message);
}

asio::awaitable<void> ClientImpl::retry_after(const std::shared_ptr<Link>& link, const Error& e, int round) {
  if (!is_connection_loss(e) || closed_ || !options_.reconnect || round >= kMaxRecoveries) throw e;
  co_await recover(link->generation, e);
}

asio::awaitable<std::shared_ptr<Tree>> ClientImpl::connect_tree(std::string share) {
  for (int round = 0;; ++round) {
    auto l = link();
    // The error is carried out of the handler because co_await is not allowed inside a catch
    // block, and both the DFS lookup and the recovery have to be awaited.
    std::optional<Error> loss;
    try {
      wire::TreeConnectResponse answer;
      uint32_t id = co_await tree_connect(l, share, &answer);
      auto tree = std::make_shared<TreeImpl>(self(), share, id, l->generation, answer.is_dfs());
      add_tree(tree);
      co_return tree;
    } catch (const Error& e) {
      loss = e;
    }
    // Three outcomes: a namespace tree is returned; no referral leaves the bad-name error in
    // `loss`, which retry_after() throws; a failed lookup replaces `loss`, so a connection lost
    // during it still leads to a recovery and another round.
    if (loss->nt_status() == wire::status::BadNetworkName) {
      std::shared_ptr<TreeImpl> ns;
      try {
        ns = co_await dfs_namespace_tree(l, share);
      } catch (const Error& e) {
        loss = e;
      }
      if (ns) co_return ns;
    }
    co_await retry_after(l, *loss, round);
  }
}

asio::awaitable<void> ClientImpl::close_kept() {
  std::optional<SharePipe> kept;
  {
    std::lock_guard lk(mu_);
    kept = std::exchange(share_pipe_, std::nullopt);
  }
  auto l = link();
  // The ids of a pipe from an older generation mean nothing on the current connection, so only a
  // pipe of this generation is closed. This comes before the helper trees are disconnected, as the
  // pipe lives on one of them.
  if (kept && kept->generation == l->generation) {
    try {
      co_await close_file(l, kept->tree_id, kept->pipe);
    } catch (const Error&) {
    }
  }
  // IPC$ and the shares of DFS link targets: the host's own trees are its to disconnect, these
  // are ours. Files opened through a link then fail as files on a disconnected share do.
  std::unordered_map<std::string, Link::HelperTree> helpers;
  {
    std::lock_guard lk(mu_);
    // Lock order here is mu_, then helper_mu; code taking both in the opposite order could
    // deadlock.
    std::lock_guard hk(l->helper_mu);
    for (auto& w : trees_) {
      auto t = w.lock();
      if (!t || t->kind() != TreeImpl::Kind::Helper) continue;
      // marked before the ids leave the map, so no use in between connects the share again
      auto it = l->helper_trees.find(helper_tree_key(t->share()));
      t->helper_cut(it != l->helper_trees.end() ? std::optional<uint32_t>(it->second.tree_id) : std::nullopt);
    }
    // The map is emptied by a swap so that the disconnects below run on a local copy, with neither
    // lock held across a co_await.
    helpers.swap(l->helper_trees);
  }
  // one after another; a failure does not keep the others connected
  for (const auto& [name, tree] : helpers) {
    try {
      co_await tree_disconnect(l, tree.tree_id);
    } catch (const Error&) {
    }
  }
}

asio::awaitable<void> ClientImpl::log_off() {
  // Only the first call logs off; later ones return at once. The flag is set before anything is
  // sent, so an operation failing from here on is not recovered and a listing that finishes no
  // longer stores its pipe.
  if (closed_.exchange(true)) co_return;
  auto l = link();
  try {
    co_await logoff(*l->conn);
  } catch (...) {
  }
  // an echo for a session that has ended would only ask the server to drop the connection
  l->conn->set_keepalive(std::chrono::milliseconds(0));
}

// After an earlier log_off() the first step does nothing, yet the connection is still shut down.
asio::awaitable<void> ClientImpl::close() {
  co_await log_off();
  link()->conn->shutdown();
}

void end_connections(asio::execution_context& ctx) { asio::use_service<ConnectionSet>(ctx).end_all(); }

}  // namespace vantrel::smb

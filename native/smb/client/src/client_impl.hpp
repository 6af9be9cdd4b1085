// The concrete Client, Tree and File over one Connection at a time. When the connection drops,
// the client opens a new one (a new generation), signs in again, connects its trees again and
// reclaims its open files; operations caught by the drop wait for that and go on. Tests reach the
// options through connect_with(); the public Client::connect uses the defaults.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "connection.hpp"
#include "dfs.hpp"
#include "file_lanes.hpp"
#include "rpc.hpp"
#include "session.hpp"
#include "vantrel/smb/client.hpp"
#include "wire/create.hpp"
#include "wire/dfs_referral.hpp"
#include "wire/tree_connect.hpp"

namespace vantrel::smb {

asio::awaitable<std::shared_ptr<Client>> connect_with(asio::any_io_executor ex, ClientConfig config,
                                                     ClientOptions options);

// "a/b//./c" or "\a\b" -> "a\b\c": the server wants "\" separators and no leading one.
std::string to_smb_path(std::string_view path);

// Failures that mean the connection is gone, so a new one may carry the operation.
bool is_connection_loss(const Error& e);

// The CLOSE that ends a related compound: it closes what the part before it opened.
Request related_close(uint32_t tree_id);

class TreeImpl;
class FileImpl;

// One signed-in connection: what every request of one generation goes over.
struct Link {
  std::shared_ptr<Connection> conn;
  SessionInfo info;
  uint64_t generation = 1;
  std::atomic<bool> validated{false};  // validate-negotiate done on this connection (3.0, 3.0.2)
  // The server mishandled a related chain and the same operations one by one worked: chains go
  // one request at a time on this connection (see ClientImpl::request_chain).
  std::atomic<bool> one_by_one{false};

  // Trees the client connected for itself on this connection (IPC$ for DFS referrals, the shares
  // of DFS link targets), by share name folded to lower case. They go with the connection; a new
  // one connects them again when first needed.
  struct HelperTree {
    uint32_t tree_id = 0;
    bool dfs = false;
  };
  std::mutex helper_mu;
  std::unordered_map<std::string, HelperTree> helper_trees;
};

// The key of `share` in Link::helper_trees: share names compare without regard to case.
std::string helper_tree_key(std::string share);

class ClientImpl : public Client {
 public:
  ClientImpl(std::shared_ptr<Connection> conn, ClientConfig config, ClientOptions options, SessionInfo info);
  ~ClientImpl() override;

  asio::awaitable<std::shared_ptr<Tree>> connect_tree(std::string share) override;
  asio::awaitable<std::vector<ShareInfo>> list_shares() override;
  asio::awaitable<void> close() override;
  asio::awaitable<void> log_off() override;
  asio::awaitable<void> close_kept() override;
  const ClientConfig& config() const override { return config_; }
  uint16_t dialect() const override { return link()->info.dialect; }

  // The current connection.
  std::shared_ptr<Link> link() const;
  // Sends `req` on `link` and fails with the Protocol class unless the status is success or
  // `also_ok`. A session the server reports expired is signed in again once and the request sent
  // again.
  asio::awaitable<Response> request(const std::shared_ptr<Link>& link, Request req,
                                     uint32_t also_ok = wire::status::Success);
  // Sends `reqs` as one related compound on `link` and returns every answer, statuses unchecked;
  // a session the server reports expired is signed in again once and the chain sent again. When
  // the answers show a server mishandling the compound, the rest goes again one request at a
  // time, and keeps doing so on `link` if that works.
  asio::awaitable<std::vector<Response>> request_chain(const std::shared_ptr<Link>& link, std::vector<Request> reqs);
  // Closes `id` without waiting for the answer: nothing the caller returns depends on it, and the
  // server drops the handle with its tree or session if the close is lost.
  void close_later(const std::shared_ptr<Link>& link, uint32_t tree_id, const wire::FileId& id);
  // `answer`, when given, receives the server's description of the share.
  asio::awaitable<uint32_t> tree_connect(const std::shared_ptr<Link>& link, const std::string& share,
                                         wire::TreeConnectResponse* answer = nullptr);
  asio::awaitable<void> tree_disconnect(const std::shared_ptr<Link>& link, uint32_t tree_id);
  // `dfs`: the tree is a DFS share and `req.path` a DFS path.
  asio::awaitable<wire::CreateResponse> create(const std::shared_ptr<Link>& link, uint32_t tree_id,
                                               const wire::CreateRequest& req, bool dfs = false);
  static Request create_request(uint32_t tree_id, const wire::CreateRequest& req, bool dfs);
  asio::awaitable<void> close_file(const std::shared_ptr<Link>& link, uint32_t tree_id, const wire::FileId& id);
  // One request/reply exchange on an open named pipe (FSCTL_PIPE_TRANSCEIVE, then READs while
  // the server holds more of the reply).
  asio::awaitable<std::vector<uint8_t>> pipe_transceive(const std::shared_ptr<Link>& link, uint32_t tree_id,
                                                        const wire::FileId& pipe, std::vector<uint8_t> pdu);
  // The whole RPC reply of a transceive answer: its output, and READs for what the server holds.
  asio::awaitable<std::vector<uint8_t>> pipe_reply(const std::shared_ptr<Link>& link, uint32_t tree_id,
                                                   const wire::FileId& pipe, const Response& transceived);

  // After `loss` on the connection of generation `lost`: waits until a newer connection is
  // signed in with its trees and files carried over (one recovery at a time; late callers wait
  // for the running one), or throws the ReconnectFailed error when the attempts ran out.
  asio::awaitable<void> recover(uint64_t lost, Error loss);

  // After `e` ended an operation on `link`: rethrows it unless the connection was lost and a
  // new one can carry the operation (fewer than kMaxRecoveries rounds so far); then recovers, and
  // the caller runs the operation again on the new connection.
  asio::awaitable<void> retry_after(const std::shared_ptr<Link>& link, const Error& e, int round);

  SessionInfo info() const { return link()->info; }
  const ClientOptions& options() const { return options_; }
  std::shared_ptr<ClientImpl> self() { return std::static_pointer_cast<ClientImpl>(shared_from_this()); }
  // Largest READ the server takes on `link`, within our chunk setting.
  uint32_t read_chunk(const Link& link) const;
  bool closed() const { return closed_; }
  void add_tree(const std::shared_ptr<TreeImpl>& tree);

  // DFS: a referral for `path` ("\server\share\..."), asked over IPC$; the id of a share the
  // client connected for itself on `link` (see Link::helper_trees); whether a server that a
  // referral names is the one this session is signed in to.
  asio::awaitable<wire::DfsReferralResponse> dfs_referral(const std::shared_ptr<Link>& link, const std::string& path);
  asio::awaitable<Link::HelperTree> helper_tree(const std::shared_ptr<Link>& link, const std::string& share);
  // A tree over the helper tree of `share` for the items reached through a DFS link: registered,
  // so that a recovery carries its open files over.
  asio::awaitable<std::shared_ptr<TreeImpl>> dfs_target_tree(const std::shared_ptr<Link>& link,
                                                             const std::string& share);
  // A share the server does not have may be a DFS namespace that it refers elsewhere (MS-DFSC
  // 3.1.4.1): a tree that reaches its items through the namespace's referral, or null when the
  // server gives none.
  asio::awaitable<std::shared_ptr<TreeImpl>> dfs_namespace_tree(const std::shared_ptr<Link>& link,
                                                                const std::string& share);
  bool is_this_server(const Link& link, std::string_view server) const;
  DfsReferralCache& dfs_cache() { return dfs_cache_; }

  // Recoveries one operation may wait for before it gives up with the last loss.
  static constexpr int kMaxRecoveries = 4;

 private:
  struct Recovery;
  asio::awaitable<std::shared_ptr<Link>> reconnect(const Error& loss, uint64_t generation);
  asio::awaitable<void> carry_over(const std::shared_ptr<Link>& link);
  asio::awaitable<void> reauthenticate(const std::shared_ptr<Link>& link);
  asio::awaitable<std::vector<ShareInfo>> list_shares_on(const std::shared_ptr<Link>& link);
  // The chain's requests from `from` on, each alone; `answers` holds those before it.
  asio::awaitable<void> chain_one_by_one(const std::shared_ptr<Link>& link, const std::vector<Request>& reqs,
                                         std::size_t from, std::vector<Response>& answers);

  // The srvsvc pipe kept open and bound between share listings, on the IPC$ helper tree of one
  // connection. A newer connection opens its own when next asked; the session's end closes it
  // (close_kept, log-off).
  struct SharePipe {
    uint64_t generation = 0;
    uint32_t tree_id = 0;
    wire::FileId pipe{};
    SrvsvcBinding binding;
  };
  asio::awaitable<std::vector<ShareInfo>> enumerate_shares(const std::shared_ptr<Link>& link, SharePipe& kept);
  void keep_share_pipe(const std::shared_ptr<Link>& link, SharePipe pipe);
  void drop_share_pipe_later(const std::shared_ptr<Link>& link, SharePipe pipe);

  ClientConfig config_;
  ClientOptions options_;
  wire::Guid client_guid_{};  // the same on every connection, so the server hands back our opens
  mutable std::mutex mu_;
  std::shared_ptr<Link> link_;
  std::shared_ptr<Recovery> recovery_;
  std::vector<std::weak_ptr<TreeImpl>> trees_;
  std::optional<SharePipe> share_pipe_;  // taken out while a listing uses it
  std::atomic<bool> closed_{false};
  DfsReferralCache dfs_cache_;
};

class TreeImpl : public Tree, public std::enable_shared_from_this<TreeImpl> {
 public:
  enum class Kind {
    Share,      // a share the caller connected
    Helper,     // its id is the client's own (Link::helper_trees), looked up on each connection
    Namespace,  // no share of its own: every path is referred elsewhere by a DFS namespace
  };
  // `dfs`: the share is part of a DFS namespace, so its paths are DFS paths.
  TreeImpl(std::shared_ptr<ClientImpl> client, std::string share, uint32_t tree_id, uint64_t generation,
           bool dfs = false, Kind kind = Kind::Share)
      : client_(std::move(client)), share_(std::move(share)), tree_id_(tree_id), generation_(generation),
        dfs_(dfs), kind_(kind) {}
  const std::string& share() const override { return share_; }
  asio::awaitable<std::vector<DirEntry>> list(std::string path) override;
  asio::awaitable<FileInfo> stat(std::string path) override;
  asio::awaitable<std::shared_ptr<File>> open_read(std::string path) override;
  asio::awaitable<void> disconnect() override;

  ClientImpl& client() { return *client_; }
  // The tree's id on `link`, connecting the share there first when it is not yet.
  asio::awaitable<uint32_t> tree_id(const std::shared_ptr<Link>& link);
  // Recovery: connect the share on the new connection and reclaim the files open on it.
  asio::awaitable<void> carry_over(const std::shared_ptr<Link>& link);
  bool disconnected() const { return disconnected_; }
  bool is_dfs() const { return dfs_; }
  // A helper tree whose share the client disconnected at the session's end (its id then was
  // `tree_id`; none when it was not connected on the current connection): later requests use that
  // id, so the server refuses them as it refuses those of a disconnected share, and neither a use
  // nor a recovery connects the share again.
  void helper_cut(std::optional<uint32_t> tree_id);
  Kind kind() const { return kind_; }

  // CREATE of `path` (as the caller named it) on `link` with `req`'s other fields, following DFS
  // referrals: the answer, the tree on which the item was opened, its id there and the path the
  // item has on it (a DFS path on a DFS share).
  // `followers`, when given, builds requests for the tree id the item is opened on that go in the
  // same message behind the CREATE (related: they use what it opens); their answers, statuses
  // unchecked, come back in `rest`.
  using Followers = std::function<std::vector<Request>(uint32_t tree_id)>;
  struct Opened {
    std::shared_ptr<TreeImpl> tree;
    uint32_t tree_id = 0;
    std::string path;
    wire::CreateResponse info;
    std::vector<Response> rest;
  };
  asio::awaitable<Opened> open_item(const std::shared_ptr<Link>& link, std::string_view path, wire::CreateRequest req,
                                    Followers followers = {});

 private:
  asio::awaitable<std::vector<DirEntry>> list_on(const std::shared_ptr<Link>& link, const std::string& path);
  asio::awaitable<FileInfo> stat_on(const std::shared_ptr<Link>& link, const std::string& path);
  asio::awaitable<std::shared_ptr<File>> open_read_on(const std::shared_ptr<Link>& link, const std::string& path);

  std::shared_ptr<ClientImpl> client_;
  std::string share_;
  std::mutex mu_;
  uint32_t tree_id_;
  uint64_t generation_;
  std::atomic<bool> dfs_;
  const Kind kind_;
  std::vector<std::weak_ptr<FileImpl>> files_;
  std::atomic<bool> disconnected_{false};
};

// What a read-only open asked for, kept so that the same open can be made again.
struct OpenParams {
  std::string shown;  // as the caller gave it, for messages
  std::string share;  // the share the caller opened it through (a DFS one may lead elsewhere)
  std::string path;   // as the server wants it
  std::optional<wire::Guid> lease_key;
  bool durable_asked = false;
};

// The lease an open holds (MS-SMB2 2.2.13.2.8) as the server last said, shared with the break
// handler of the connection it was granted on.
struct LeaseHeld {
  std::atomic<uint32_t> state{0};
  std::atomic<uint64_t> breaks{0};
};

// The CREATE of a read-only open on `link`, without its durable context.
wire::CreateRequest read_open_request(const Link& link, const OpenParams& params);

class FileImpl : public File, public std::enable_shared_from_this<FileImpl> {
 public:
  FileImpl(std::shared_ptr<TreeImpl> tree, OpenParams params, wire::CreateResponse info, uint64_t generation);
  ~FileImpl() override;
  uint64_t size() const override { return info_.end_of_file; }
  uint64_t last_write_time() const override { return info_.last_write_time; }
  asio::awaitable<std::size_t> read(uint64_t offset, std::span<std::byte> into) override;
  asio::awaitable<void> close() override;
  bool usable() const override;
  Caching caching() const override;

  // The lease the server granted the open on `link` (none: `granted` empty), watched there for
  // breaks; a lease taken over from an older connection counts as broken, so nothing read ahead
  // before is used.
  void hold_lease(const std::shared_ptr<Link>& link, uint32_t tree_id, std::optional<uint32_t> granted);

  // Recovery: take the open over to `link` (whose tree id is `tree_id`), or note why not.
  asio::awaitable<void> carry_over(const std::shared_ptr<Link>& link, uint32_t tree_id);
  // Recovery: the tree could not be connected again, so neither can this open.
  void lost(uint64_t generation, const Error& why);
  bool closed() const { return closed_; }
  // Whether the server keeps the open for a reconnect (a durable handle).
  bool durable() {
    std::lock_guard lk(mu_);
    return durable_;
  }
  const wire::Guid& create_guid() const { return create_guid_; }
  void set_create_guid(const wire::Guid& g) { create_guid_ = g; }
  // The server's answer to the open: size, times, on-disk id.
  const wire::CreateResponse& opened_as() const { return info_; }
  // Connections beside its own that its reads go over now (see file_lanes.hpp).
  std::size_t lanes() const { return lanes_ ? lanes_->count() : 0; }

 private:
  struct Binding {
    std::shared_ptr<Link> link;
    wire::FileId file_id;
  };
  // The open on the current connection. `in_flight_on`: the generation a read was running on when
  // its connection dropped (0 when none); such a read learns why its open was not carried over.
  asio::awaitable<Binding> binding(uint64_t in_flight_on);
  asio::awaitable<std::size_t> read_on(const Binding& b, uint64_t offset, std::span<std::byte> into,
                                       std::size_t& done);
  // The read over the file's own connection, carried over a reconnect.
  asio::awaitable<std::size_t> read_here(uint64_t offset, std::span<std::byte> into);
  // A read of `n` bytes ended: opens a lane when the reads have become fast enough.
  void carried(std::size_t n);
  // The read over `lane`; none when the lane failed it, and it is let go.
  asio::awaitable<std::optional<std::size_t>> read_over(std::shared_ptr<FileLanes::Lane> lane, uint64_t offset,
                                                        std::span<std::byte> into);
  // One part of a read split over two connections (`lane` none: the file's own), its failure held.
  struct Part {
    std::size_t n = 0;
    std::exception_ptr failure;
  };
  asio::awaitable<Part> read_part(std::shared_ptr<FileLanes::Lane> lane, uint64_t offset, std::span<std::byte> into);
  // Reads from this size on are split over a lane and the file's own connection.
  static constexpr std::size_t kSplitFrom = 2u << 20;

  std::shared_ptr<TreeImpl> tree_;
  OpenParams params_;
  wire::CreateResponse info_;  // as at open: size, times, on-disk id
  mutable std::mutex mu_;
  wire::FileId file_id_;
  bool durable_;
  wire::Guid create_guid_{};
  uint64_t generation_;
  std::optional<Error> lost_;
  uint64_t lost_on_ = 0;  // the generation on which `lost_` was found
  std::atomic<bool> closed_{false};
  const std::shared_ptr<LeaseHeld> lease_ = std::make_shared<LeaseHeld>();
  // where its breaks are watched, under which key; whether a lease was held before
  std::weak_ptr<Connection> leased_on_;
  wire::Guid leased_key_{};
  bool lease_held_ = false;
  const std::shared_ptr<FileLanes> lanes_;  // none on a lane itself
};

}  // namespace vantrel::smb

// Following DFS referrals on a session (MS-DFSC 3.1.4, MS-SMB2 3.2.4.3): a CREATE on a DFS share
// that the server answers with STATUS_PATH_NOT_COVERED is asked again on the target that a
// referral names. Only targets on this server are used, over this session: signing in
// elsewhere would hand the credentials to a server the host never named.
#include <algorithm>

#include <asio/ip/address.hpp>

#include "client_impl.hpp"
#include "error_texts.hpp"
#include "wire/bytes.hpp"
#include "wire/ioctl.hpp"

namespace vantrel::smb {

namespace {

// The part of `full` that a referral's PathConsumed (bytes of the UTF-16 request path) covers.
std::string consumed_prefix(const std::string& full, uint16_t consumed) {
  auto utf16 = wire::utf8_to_utf16le(full);
  std::size_t n = std::min<std::size_t>(consumed & ~1u, utf16.size());
  return wire::utf16le_to_utf8(std::span<const uint8_t>(utf16).first(n));
}

// What follows `covered` in `full`, without the separator.
std::string remainder_after(const std::string& full, const std::string& covered) {
  std::string rest = full.substr(std::min(covered.size(), full.size()));
  while (!rest.empty() && rest.front() == '\\') rest.erase(rest.begin());
  return rest;
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  return std::string(a) + "\\" + std::string(b);
}

}  // namespace

std::string helper_tree_key(std::string share) {
  for (char& c : share)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return share;
}

bool ClientImpl::is_this_server(const Link& link, std::string_view server) const {
  if (same_host_name(server, link.conn->host())) return true;
  asio::error_code ec;
  auto named = asio::ip::make_address(std::string(server), ec);
  if (ec) return false;
  auto peer = asio::ip::make_address(link.conn->peer_address(), ec);
  return !ec && named == peer;
}

asio::awaitable<Link::HelperTree> ClientImpl::helper_tree(const std::shared_ptr<Link>& link,
                                                          const std::string& share) {
  const std::string key = helper_tree_key(share);
  {
    std::lock_guard lk(link->helper_mu);
    if (auto it = link->helper_trees.find(key); it != link->helper_trees.end()) co_return it->second;
  }
  wire::TreeConnectResponse answer;
  Link::HelperTree t;
  t.tree_id = co_await tree_connect(link, share, &answer);
  t.dfs = answer.is_dfs();
  bool raced = false;
  Link::HelperTree kept;
  {
    std::lock_guard lk(link->helper_mu);
    auto [it, fresh] = link->helper_trees.try_emplace(key, t);
    raced = !fresh;
    kept = it->second;
  }
  if (raced) {
    // another call connected the same share meanwhile: keep one tree
    try {
      co_await tree_disconnect(link, t.tree_id);
    } catch (const Error&) {
    }
  }
  co_return kept;
}

asio::awaitable<wire::DfsReferralResponse> ClientImpl::dfs_referral(const std::shared_ptr<Link>& link,
                                                                    const std::string& path) {
  Link::HelperTree ipc = co_await helper_tree(link, "IPC$");
  auto input = wire::encode_dfs_referral_request(path);
  const uint32_t max_out = std::min<uint32_t>(link->info.server.max_transact_size, 65536);
  Request r;
  r.command = command::Ioctl;
  r.tree_id = ipc.tree_id;
  wire::IoctlRequest io;
  io.ctl_code = wire::kFsctlDfsGetReferrals;
  io.input = input;
  io.max_output = max_out;
  wire::encode_ioctl_request(io, r.frame);
  r.expected_response = max_out;
  Response resp = co_await request(link, std::move(r));
  co_return wire::decode_dfs_referral_response(wire::decode_ioctl_response(resp.message).output);
}

asio::awaitable<std::shared_ptr<TreeImpl>> ClientImpl::dfs_target_tree(const std::shared_ptr<Link>& link,
                                                                       const std::string& share) {
  Link::HelperTree t = co_await helper_tree(link, share);
  auto tree = std::make_shared<TreeImpl>(self(), share, t.tree_id, link->generation, t.dfs, TreeImpl::Kind::Helper);
  add_tree(tree);
  co_return tree;
}

namespace {

// CREATE of `name` on one tree; nullopt when the server answers that the path crosses a DFS link.
// With `followers`, they go in the same message (related) and their answers into `rest`.
asio::awaitable<std::optional<wire::CreateResponse>> create_unless_referred(ClientImpl& client,
                                                                           const std::shared_ptr<Link>& link,
                                                                           uint32_t tree_id, wire::CreateRequest req,
                                                                           std::string name, bool dfs,
                                                                           const TreeImpl::Followers& followers,
                                                                           std::vector<Response>& rest) {
  req.path = name;
  std::optional<wire::CreateResponse> out;
  if (followers) {
    std::vector<Request> chain;
    chain.push_back(ClientImpl::create_request(tree_id, req, dfs));
    for (auto& r : followers(tree_id)) chain.push_back(std::move(r));
    auto answers = co_await client.request_chain(link, std::move(chain));
    // the parts behind a failed CREATE fail with its status (MS-SMB2 3.3.5.2.7.2), and nothing
    // is open: the chain goes again on the referral's target
    const uint32_t st = answers[0].status();
    if (st == wire::status::PathNotCovered) co_return out;
    if (st != wire::status::Success) throw errors::protocol(st, command::Create);
    out = wire::decode_create_response(answers[0].message);
    rest.assign(std::make_move_iterator(answers.begin() + 1), std::make_move_iterator(answers.end()));
    co_return out;
  }
  // no rethrow inside a handler: g++ 12 mishandles it in coroutines
  std::exception_ptr failure;
  try {
    out = co_await client.create(link, tree_id, req, dfs);
  } catch (const Error& e) {
    if (e.nt_status() != wire::status::PathNotCovered) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return out;
}

// MS-DFSC 3.1.4.2: asks the server where `full` leads and remembers the answer for its time to live.
asio::awaitable<DfsReferralCache::Hit> ask_referral(ClientImpl& client, const std::shared_ptr<Link>& link,
                                                    std::string full, std::string asked) {
  wire::DfsReferralResponse answer;
  std::exception_ptr failure;
  try {
    answer = co_await client.dfs_referral(link, full);
  } catch (const Error& e) {
    failure = e.error_class() == ErrorClass::Protocol
                  ? std::make_exception_ptr(errors::dfs_referral_required(asked))
                  : std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  DfsReferralCache::Hit hit;
  hit.covered = consumed_prefix(full, answer.path_consumed);
  uint32_t ttl = UINT32_MAX;
  hit.root = !answer.entries.empty();
  for (const auto& entry : answer.entries) {
    hit.targets.push_back(entry.target);
    ttl = std::min(ttl, entry.ttl_seconds);
    if (!(entry.server_type & wire::kDfsRootTargets)) hit.root = false;
  }
  if (hit.targets.empty() || hit.covered.empty()) throw errors::dfs_referral_required(asked);
  // a referral for "\server\share" itself moves the whole namespace, whatever its entries say
  if (std::count(hit.covered.begin(), hit.covered.end(), '\\') <= 2) hit.root = true;
  client.dfs_cache().insert(hit, std::chrono::seconds(ttl));
  co_return hit;
}

// MS-DFSC 3.1.5.4.5: the targets in the order given; the first that works is used. Returns the
// target's tree and sets `rel` to the path on it.
asio::awaitable<std::shared_ptr<TreeImpl>> enter_target(ClientImpl& client, const std::shared_ptr<Link>& link,
                                                        DfsReferralCache::Hit referral, std::string rest,
                                                        std::string asked, std::string& rel) {
  std::string other_server;
  bool tried_here = false;
  for (const auto& unc : referral.targets) {
    auto target = parse_dfs_target(unc);
    if (!target) continue;
    if (!client.is_this_server(*link, target->server)) {
      if (other_server.empty()) other_server = target->server;
      continue;
    }
    tried_here = true;
    std::shared_ptr<TreeImpl> next;
    std::exception_ptr failure;
    try {
      next = co_await client.dfs_target_tree(link, target->share);
    } catch (const Error& e) {
      // a share the server refuses is the next target's turn; a failed connection ends it all
      if (e.error_class() != ErrorClass::Protocol) failure = std::current_exception();
    }
    if (failure) std::rethrow_exception(failure);
    if (next) {
      rel = join(target->path, rest);
      co_return next;
    }
  }
  client.dfs_cache().forget(referral.covered);
  if (!tried_here && !other_server.empty())
    throw errors::dfs_other_server(asked, other_server, link->conn->host());
  if (referral.root) throw errors::dfs_namespace_unreachable(asked, referral.targets.size());
  throw errors::dfs_link_unreachable(asked, referral.targets.size());
}

}  // namespace

asio::awaitable<std::shared_ptr<TreeImpl>> ClientImpl::dfs_namespace_tree(const std::shared_ptr<Link>& link,
                                                                          const std::string& share) {
  const std::string root = dfs_path(link->conn->host(), share, "");
  std::exception_ptr lost;
  bool referred = false;
  try {
    // cached, so that the first use goes straight to the target
    co_await ask_referral(*this, link, root, "\\" + root);
    referred = true;
  } catch (const Error& e) {
    // no referral: the share is simply not there, as the tree connect said
    if (is_connection_loss(e)) lost = std::current_exception();
  }
  if (lost) std::rethrow_exception(lost);
  if (!referred) co_return nullptr;
  co_return std::make_shared<TreeImpl>(self(), share, 0, link->generation, true, TreeImpl::Kind::Namespace);
}

// g++ 12 reports the coroutine frame's own allocator and deallocator as mismatched here (a false
// positive that comes and goes with inlining)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
asio::awaitable<TreeImpl::Opened> TreeImpl::open_item(const std::shared_ptr<Link>& link, std::string_view path,
                                                     wire::CreateRequest req, Followers followers) {
  Opened out;
  out.tree = shared_from_this();
  ClientImpl& client = *client_;
  const std::string server = link->conn->host();
  std::string rel = to_smb_path(path);
  // the path as the host asked for it, for the failure texts
  const std::string asked = "\\" + dfs_path(server, share_, rel);
  for (std::size_t hops = 0;; ++hops) {
    const bool here = out.tree->kind_ != Kind::Namespace;
    if (here) out.tree_id = co_await out.tree->tree_id(link);
    const bool dfs = out.tree->is_dfs();
    const std::string full = dfs_path(server, out.tree->share_, rel);
    std::optional<DfsReferralCache::Hit> referral;
    if (dfs) referral = client.dfs_cache().lookup(full);
    if (!referral && !here) {
      referral = co_await ask_referral(client, link, full, asked);
    } else if (!referral) {
      // DFS paths go without the leading "\"
      out.path = dfs ? full.substr(1) : rel;
      auto info = co_await create_unless_referred(client, link, out.tree_id, req, out.path, dfs, followers, out.rest);
      if (info) {
        out.info = *info;
        break;
      }
      referral = co_await ask_referral(client, link, full, asked);
    }
    if (hops >= kMaxDfsHops) throw errors::dfs_hop_limit(asked, hops);
    out.tree = co_await enter_target(client, link, *referral, remainder_after(full, referral->covered), asked, rel);
  }
  co_return out;
}
#pragma GCC diagnostic pop

}  // namespace vantrel::smb

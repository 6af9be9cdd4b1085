#include <unordered_set>

#include "client_impl.hpp"
#include "crypto/random.hpp"
#include "error_texts.hpp"
#include "wire/compound.hpp"
#include "wire/query_directory.hpp"

namespace vantrel::smb {

asio::awaitable<uint32_t> TreeImpl::tree_id(const std::shared_ptr<Link>& link) {
  if (kind_ == Kind::Helper) {
    {
      std::lock_guard lk(mu_);
      if (disconnected_) co_return tree_id_;
    }
    co_return (co_await client_->helper_tree(link, share_)).tree_id;
  }
  // nothing is ever opened on a namespace's own tree: its paths all lead elsewhere
  if (kind_ == Kind::Namespace) throw errors::dfs_referral_required("\\" + dfs_path(link->conn->host(), share_, ""));
  {
    std::lock_guard lk(mu_);
    // an explicitly disconnected tree keeps its old id: the server answers it as gone
    if (generation_ == link->generation || disconnected_) co_return tree_id_;
  }
  // not carried over by the last recovery (the share was missing then): connect it again now
  wire::TreeConnectResponse answer;
  uint32_t id = co_await client_->tree_connect(link, share_, &answer);
  std::lock_guard lk(mu_);
  tree_id_ = id;
  generation_ = link->generation;
  dfs_ = answer.is_dfs();
  co_return id;
}

asio::awaitable<std::vector<DirEntry>> TreeImpl::list(std::string path) {
  for (int round = 0;; ++round) {
    auto l = client_->link();
    std::optional<Error> loss;
    try {
      co_return co_await list_on(l, path);
    } catch (const Error& e) {
      loss = e;
    }
    co_await client_->retry_after(l, *loss, round);
  }
}

namespace {

Request query_directory_part(uint32_t tree_id, const wire::FileId& id, uint32_t out_len) {
  Request r;
  r.command = command::QueryDirectory;
  r.tree_id = tree_id;
  wire::QueryDirectoryRequest q;
  q.file_id = id;
  q.output_length = out_len;
  wire::encode_query_directory_request(q, r.frame);
  r.expected_response = out_len;
  return r;
}

}  // namespace

Request related_close(uint32_t tree_id) {
  Request r;
  r.command = command::Close;
  r.tree_id = tree_id;
  wire::encode_close_request(wire::kRelatedFileId, r.frame);
  return r;
}

asio::awaitable<std::vector<DirEntry>> TreeImpl::list_on(const std::shared_ptr<Link>& link, const std::string& path) {
  wire::CreateRequest cr;
  cr.desired_access = wire::access::ReadData | wire::access::ReadAttributes | wire::access::Synchronize;
  cr.options = wire::create_options::DirectoryFile;
  const auto& info = link->info;
  uint32_t out_len = info.multi_credit ? client_->options().list_buffer : 65536;
  out_len = std::max<uint32_t>(4096, std::min(out_len, info.server.max_transact_size));
  // The open and two batches in one message: for most folders the second batch is the server's
  // "no more files", so the listing takes one round trip.
  auto opened = co_await open_item(link, path, cr, [out_len](uint32_t tid) {
    std::vector<Request> batches;
    batches.push_back(query_directory_part(tid, wire::kRelatedFileId, out_len));
    batches.push_back(query_directory_part(tid, wire::kRelatedFileId, out_len));
    return batches;
  });
  const uint32_t tid = opened.tree_id;
  const auto& dir = opened.info;
  std::vector<Response> answers = std::move(opened.rest);
  std::vector<DirEntry> entries;
  // hashes of the names given so far: a round that brings none but those is a server starting
  // its scan over, which would repeat forever
  std::unordered_set<std::size_t> seen;
  const std::size_t limit = client_->options().list_limit;
  const std::string shown = "\\" + dfs_path(link->conn->host(), share_, to_smb_path(path));
  std::exception_ptr failure;
  try {
    // MS-SMB2 3.2.4.17: repeat until the server says there is nothing more
    for (bool done = false;;) {
      bool fresh = false;
      for (std::size_t i = 0; i < answers.size() && !done; ++i) {
        const Response& r = answers[i];
        if (r.status() == wire::status::NoMoreFiles) {
          done = true;
        } else if (r.status() != wire::status::Success) {
          throw errors::protocol(r.status(), command::QueryDirectory);
        } else {
          std::size_t before = entries.size();
          wire::decode_query_directory_response(r.message, entries);
          if (entries.size() == before) done = true;  // an empty success would otherwise repeat forever
          for (std::size_t k = before; k < entries.size(); ++k)
            fresh |= seen.insert(std::hash<std::string>{}(entries[k].name)).second;
          if (entries.size() > limit) throw errors::listing_unended(shown, errors::listing_past_limit(limit));
        }
      }
      if (done) break;
      if (!fresh) throw errors::listing_unended(shown, errors::kListingRepeats);
      // a big folder: the next two batches together
      std::vector<Request> more;
      more.push_back(query_directory_part(tid, dir.file_id, out_len));
      more.push_back(query_directory_part(tid, wire::kRelatedFileId, out_len));
      answers = co_await client_->request_chain(link, std::move(more));
    }
  } catch (...) {
    failure = std::current_exception();
  }
  client_->close_later(link, tid, dir.file_id);
  if (failure) std::rethrow_exception(failure);
  co_return entries;
}

asio::awaitable<FileInfo> TreeImpl::stat(std::string path) {
  for (int round = 0;; ++round) {
    auto l = client_->link();
    std::optional<Error> loss;
    try {
      co_return co_await stat_on(l, path);
    } catch (const Error& e) {
      loss = e;
    }
    co_await client_->retry_after(l, *loss, round);
  }
}

asio::awaitable<FileInfo> TreeImpl::stat_on(const std::shared_ptr<Link>& link, const std::string& path) {
  wire::CreateRequest cr;
  cr.desired_access = wire::access::ReadAttributes | wire::access::Synchronize;
  // the CREATE answer already carries times, size and attributes (MS-SMB2 2.2.14), so the open is
  // closed in the same message; a failed close only leaves a handle the server drops with the tree
  auto opened = co_await open_item(link, path, cr, [](uint32_t tid) {
    std::vector<Request> close;
    close.push_back(related_close(tid));
    return close;
  });
  const auto& res = opened.info;
  FileInfo fi;
  fi.attributes = res.attributes;
  fi.end_of_file = res.end_of_file;
  fi.last_write_time = res.last_write_time;
  fi.creation_time = res.creation_time;
  fi.change_time = res.change_time;
  fi.last_access_time = res.last_access_time;
  fi.directory = res.attributes & wire::attr::Directory;
  fi.reparse_point = res.attributes & wire::attr::ReparsePoint;
  co_return fi;
}

asio::awaitable<std::shared_ptr<File>> TreeImpl::open_read(std::string path) {
  for (int round = 0;; ++round) {
    auto l = client_->link();
    std::optional<Error> loss;
    try {
      co_return co_await open_read_on(l, path);
    } catch (const Error& e) {
      loss = e;
    }
    co_await client_->retry_after(l, *loss, round);
  }
}

wire::CreateRequest read_open_request(const Link& link, const OpenParams& params) {
  wire::CreateRequest cr;
  cr.path = params.path;
  cr.desired_access = wire::access::ReadData | wire::access::ReadAttributes | wire::access::Synchronize;
  cr.options = wire::create_options::NonDirectoryFile;
  cr.query_disk_id = true;  // what proves it the same file when it has to be opened again
  if (link.info.server.capabilities & wire::caps::Leasing) cr.lease_key = params.lease_key;
  return cr;
}

asio::awaitable<std::shared_ptr<File>> TreeImpl::open_read_on(const std::shared_ptr<Link>& link,
                                                              const std::string& path) {
  OpenParams params;
  params.shown = path;
  params.share = share_;
  // A read-and-handle lease lets the open be durable (MS-SMB2 3.3.5.9.10); each open has its own
  // key, and leases of readers do not break one another.
  wire::Guid key;
  crypto::random_bytes(key);
  params.lease_key = key;
  auto cr = read_open_request(*link, params);
  wire::Guid create_guid;
  crypto::random_bytes(create_guid);
  if (link->info.dialect >= wire::dialect::Smb300) {
    cr.durable_v2 = create_guid;
    params.durable_asked = true;
  }
  auto opened = co_await open_item(link, path, cr);
  // the path on the tree the file was found on, so that a recovery opens the same file again
  params.path = std::move(opened.path);
  auto& tree = *opened.tree;
  auto file = std::make_shared<FileImpl>(std::move(opened.tree), std::move(params), opened.info, link->generation);
  file->set_create_guid(create_guid);
  file->hold_lease(link, opened.tree_id, opened.info.contexts.lease_state);
  std::lock_guard lk(tree.mu_);
  std::erase_if(tree.files_, [](const auto& w) { return w.expired(); });
  tree.files_.push_back(file);
  co_return file;
}

void TreeImpl::helper_cut(std::optional<uint32_t> tree_id) {
  std::lock_guard lk(mu_);
  if (tree_id) tree_id_ = *tree_id;
  disconnected_ = true;
}

asio::awaitable<void> TreeImpl::disconnect() {
  // a helper tree goes with its connection; a namespace has nothing connected
  if (disconnected_.exchange(true) || kind_ != Kind::Share) co_return;
  auto l = client_->link();
  uint32_t id;
  {
    std::lock_guard lk(mu_);
    if (generation_ != l->generation) co_return;  // never connected on this connection
    id = tree_id_;
  }
  co_await client_->tree_disconnect(l, id);
}

}  // namespace vantrel::smb

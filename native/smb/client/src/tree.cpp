#include "client_impl.hpp"
#include "error_texts.hpp"
#include "wire/query_directory.hpp"

namespace vantrel::smb {

asio::awaitable<std::vector<DirEntry>> TreeImpl::list(std::string path) {
  auto smb_path = to_smb_path(path);
  wire::CreateRequest cr;
  cr.path = smb_path;
  cr.desired_access = wire::access::ReadData | wire::access::ReadAttributes | wire::access::Synchronize;
  cr.options = wire::create_options::DirectoryFile;
  auto dir = co_await client_->create(tree_id_, cr);
  std::vector<DirEntry> entries;
  std::exception_ptr failure;
  try {
    const auto& info = client_->info();
    uint32_t out_len = info.multi_credit ? client_->options().list_buffer : 65536;
    out_len = std::max<uint32_t>(4096, std::min(out_len, info.server.max_transact_size));
    // MS-SMB2 3.2.4.17: repeat until the server says there is nothing more
    for (;;) {
      Request r;
      r.command = command::QueryDirectory;
      r.tree_id = tree_id_;
      wire::QueryDirectoryRequest q;
      q.file_id = dir.file_id;
      q.output_length = out_len;
      wire::encode_query_directory_request(q, r.frame);
      r.expected_response = out_len;
      Response resp = co_await client_->request(std::move(r), wire::status::NoMoreFiles);
      if (resp.status() == wire::status::NoMoreFiles) break;
      std::size_t before = entries.size();
      wire::decode_query_directory_response(resp.message, entries);
      if (entries.size() == before) break;  // an empty success would otherwise repeat forever
    }
  } catch (...) {
    failure = std::current_exception();
  }
  try {
    co_await client_->close_file(tree_id_, dir.file_id);
  } catch (...) {
    if (!failure) failure = std::current_exception();
  }
  if (failure) std::rethrow_exception(failure);
  co_return entries;
}

asio::awaitable<FileInfo> TreeImpl::stat(std::string path) {
  auto smb_path = to_smb_path(path);
  wire::CreateRequest cr;
  cr.path = smb_path;
  cr.desired_access = wire::access::ReadAttributes | wire::access::Synchronize;
  // the CREATE answer already carries times, size and attributes (MS-SMB2 2.2.14)
  auto res = co_await client_->create(tree_id_, cr);
  try {
    co_await client_->close_file(tree_id_, res.file_id);
  } catch (...) {
    // the item was described; a failed close only leaves a handle the server drops with the tree
  }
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
  auto smb_path = to_smb_path(path);
  wire::CreateRequest cr;
  cr.path = smb_path;
  cr.desired_access = wire::access::ReadData | wire::access::ReadAttributes | wire::access::Synchronize;
  cr.options = wire::create_options::NonDirectoryFile;
  auto res = co_await client_->create(tree_id_, cr);
  co_return std::make_shared<FileImpl>(shared_from_this(), res);
}

asio::awaitable<void> TreeImpl::disconnect() {
  if (disconnected_.exchange(true)) co_return;
  co_await client_->tree_disconnect(tree_id_);
}

}  // namespace vantrel::smb

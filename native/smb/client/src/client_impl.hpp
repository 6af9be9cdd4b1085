// The concrete Client, Tree and File over one Connection. Tests reach the options through
// connect_with(); the public Client::connect uses the defaults.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "connection.hpp"
#include "session.hpp"
#include "vantrel/smb/client.hpp"
#include "wire/create.hpp"

namespace vantrel::smb {

asio::awaitable<std::shared_ptr<Client>> connect_with(asio::any_io_executor ex, ClientConfig config,
                                                     ClientOptions options);

// "a/b//./c" or "\a\b" -> "a\b\c": the server wants "\" separators and no leading one.
std::string to_smb_path(std::string_view path);

class ClientImpl : public Client {
 public:
  ClientImpl(std::shared_ptr<Connection> conn, ClientConfig config, ClientOptions options, SessionInfo info);
  ~ClientImpl() override;

  asio::awaitable<std::shared_ptr<Tree>> connect_tree(std::string share) override;
  asio::awaitable<std::vector<ShareInfo>> list_shares() override;
  asio::awaitable<void> close() override;
  const ClientConfig& config() const override { return config_; }
  uint16_t dialect() const override { return info_.dialect; }

  // Sends `req` and fails with the Protocol class unless the status is success or `also_ok`.
  asio::awaitable<Response> request(Request req, uint32_t also_ok = wire::status::Success);
  asio::awaitable<uint32_t> tree_connect(const std::string& share);
  asio::awaitable<void> tree_disconnect(uint32_t tree_id);
  asio::awaitable<wire::CreateResponse> create(uint32_t tree_id, const wire::CreateRequest& req);
  asio::awaitable<void> close_file(uint32_t tree_id, const wire::FileId& id);
  // One request/reply exchange on an open named pipe (FSCTL_PIPE_TRANSCEIVE, then READs while
  // the server holds more of the reply).
  asio::awaitable<std::vector<uint8_t>> pipe_transceive(uint32_t tree_id, const wire::FileId& pipe,
                                                        std::vector<uint8_t> pdu);

  Connection& conn() { return *conn_; }
  const SessionInfo& info() const { return info_; }
  const ClientOptions& options() const { return options_; }
  std::shared_ptr<ClientImpl> self() { return std::static_pointer_cast<ClientImpl>(shared_from_this()); }
  // Largest READ the server takes, within our chunk setting.
  uint32_t read_chunk() const;

 private:
  std::shared_ptr<Connection> conn_;
  ClientConfig config_;
  ClientOptions options_;
  SessionInfo info_;
  std::mutex mu_;
  bool validated_ = false;
  std::atomic<bool> closed_{false};
};

class TreeImpl : public Tree, public std::enable_shared_from_this<TreeImpl> {
 public:
  TreeImpl(std::shared_ptr<ClientImpl> client, std::string share, uint32_t tree_id)
      : client_(std::move(client)), share_(std::move(share)), tree_id_(tree_id) {}
  const std::string& share() const override { return share_; }
  asio::awaitable<std::vector<DirEntry>> list(std::string path) override;
  asio::awaitable<FileInfo> stat(std::string path) override;
  asio::awaitable<std::shared_ptr<File>> open_read(std::string path) override;
  asio::awaitable<void> disconnect() override;

  ClientImpl& client() { return *client_; }
  uint32_t tree_id() const { return tree_id_; }

 private:
  std::shared_ptr<ClientImpl> client_;
  std::string share_;
  uint32_t tree_id_;
  std::atomic<bool> disconnected_{false};
};

class FileImpl : public File {
 public:
  FileImpl(std::shared_ptr<TreeImpl> tree, wire::CreateResponse info)
      : tree_(std::move(tree)), info_(info) {}
  uint64_t size() const override { return info_.end_of_file; }
  uint64_t last_write_time() const override { return info_.last_write_time; }
  asio::awaitable<std::size_t> read(uint64_t offset, std::span<std::byte> into) override;
  asio::awaitable<void> close() override;

 private:
  std::shared_ptr<TreeImpl> tree_;
  wire::CreateResponse info_;
  std::atomic<bool> closed_{false};
};

}  // namespace vantrel::smb

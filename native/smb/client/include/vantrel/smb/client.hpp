// Public C++ API of the SMB2/3 client. Knows nothing of Node; every operation is an Asio
// coroutine that throws vantrel::smb::Error on failure.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/execution_context.hpp>

#include "vantrel/smb/errors.hpp"

namespace vantrel::smb {

struct ClientConfig {
  std::string address;  // host, IPv4 or [IPv6], optionally ":port" (445 when absent)
  std::string username; // empty: anonymous; "Guest": guest
  std::string password;
  std::string domain;
  std::chrono::milliseconds timeout{10000};  // connecting and every request
};

struct ShareInfo {
  std::string name;
  uint32_t type = 0;  // MS-SRVS 2.2.2.4 share type bits, unchanged
  std::string remark;
};

// One entry of a folder listing (MS-FSCC 2.4 directory information).
struct DirEntry {
  std::string name;  // UTF-8
  uint32_t attributes = 0;  // FILE_ATTRIBUTE_* (MS-FSCC 2.6)
  uint64_t end_of_file = 0;
  uint64_t last_write_time = 0;  // FILETIME: 100 ns since 1601-01-01 UTC
  uint64_t creation_time = 0;
  uint64_t change_time = 0;
  uint64_t last_access_time = 0;
};

// What a query of one item reports.
struct FileInfo {
  uint32_t attributes = 0;
  uint64_t end_of_file = 0;
  uint64_t last_write_time = 0;
  uint64_t creation_time = 0;
  uint64_t change_time = 0;
  uint64_t last_access_time = 0;
  bool directory = false;
  bool reparse_point = false;
};

class Tree;
class File;

// One signed-in session on one TCP connection. Thread-safe: any number of coroutines on any
// threads of the executor may use it at once; requests are multiplexed on the connection.
class Client : public std::enable_shared_from_this<Client> {
 public:
  virtual ~Client() = default;

  // Resolves, connects, negotiates and signs in.
  static asio::awaitable<std::shared_ptr<Client>> connect(asio::any_io_executor ex, ClientConfig config);

  virtual asio::awaitable<std::shared_ptr<Tree>> connect_tree(std::string share) = 0;
  // srvsvc NetShareEnumAll over IPC$, in the server's order.
  virtual asio::awaitable<std::vector<ShareInfo>> list_shares() = 0;
  // Logs off and closes the connection; failures are swallowed. Also done by the destructor
  // (without the log-off) when the last reference goes.
  virtual asio::awaitable<void> close() = 0;
  // Ends the session on the server (LOGOFF), once the caller has disconnected its shares; a
  // failure is swallowed. The connection stays until the last reference goes (an open File holds
  // one), but nothing more is sent for the session: its files' reads fail at once as reads through
  // handles of a session that has ended, and their close sends nothing.
  virtual asio::awaitable<void> log_off() = 0;
  // Closes what the client keeps open between calls for itself (the share-listing pipe, the
  // IPC$ tree and the shares it connected for DFS link targets) and leaves the session signed in;
  // files opened through a DFS link then fail as files on a disconnected share do. Failures are
  // swallowed.
  virtual asio::awaitable<void> close_kept() = 0;

  virtual const ClientConfig& config() const = 0;
  virtual uint16_t dialect() const = 0;  // e.g. 0x0311
};

// One connected share. Keeps its client alive.
class Tree {
 public:
  virtual ~Tree() = default;
  virtual const std::string& share() const = 0;
  // Path with "/" or "\" separators, relative to the share root; "" is the root.
  virtual asio::awaitable<std::vector<DirEntry>> list(std::string path) = 0;  // includes "." and ".." as the server sends them
  virtual asio::awaitable<FileInfo> stat(std::string path) = 0;
  virtual asio::awaitable<std::shared_ptr<File>> open_read(std::string path) = 0;
  virtual asio::awaitable<void> disconnect() = 0;
};

// One open file handle. Keeps its tree and client alive. Reads may run in parallel. A file read
// faster than one connection carries may open the same file over a second connection and session
// of its own for its reads; that connection goes with the file's close.
class File {
 public:
  virtual ~File() = default;
  virtual uint64_t size() const = 0;             // end-of-file at open
  virtual uint64_t last_write_time() const = 0;  // FILETIME at open
  // Reads up to into.size() bytes at offset straight into `into`, pipelined within the
  // credits. Returns the count read: fewer at end of file (STATUS_END_OF_FILE or an empty
  // answer ends the read without failing).
  virtual asio::awaitable<std::size_t> read(uint64_t offset, std::span<std::byte> into) = 0;
  virtual asio::awaitable<void> close() = 0;
  // What the server lets the client cache for this open right now: whether its lease includes
  // read caching (MS-SMB2 2.2.13.2.8), and how many times the lease was broken or had to be taken
  // again. Bytes read ahead of a caller may be handed to it only while `read` holds and `breaks`
  // is what it was before they were asked for: after a break they may be older than the file.
  struct Caching {
    bool read = false;
    uint64_t breaks = 0;
  };
  virtual Caching caching() const = 0;
  // Whether a read through this handle can still reach its open: false once the handle is closed,
  // its tree disconnected, its client closed, or its open was not carried over to the client's
  // current connection. Local state only; nothing is sent.
  virtual bool usable() const = 0;
};

// Ends every connection made on `ctx` at once, as a dropped link would (each call under way fails
// as disconnected; nothing more is sent), and refuses new ones, reconnections included. For the
// owner of the context, once its threads have stopped and before it destroys the context: what
// waited on the connections can then unwind while the context still runs handlers, and no live
// connection is left to be torn down in the middle of the context's own destruction.
void end_connections(asio::execution_context& ctx);

}  // namespace vantrel::smb

// What each host call does on the async runtime: sessions with their share-tree cache, listing,
// stat and readers. Knows nothing of Node; results are plain native records that the binding
// turns into host values on the host thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async_locks.hpp"
#include "read_ahead.hpp"
#include "read_buffers.hpp"
#include "vantrel/smb/client.hpp"

namespace vantrel::smb_addon {

// FILE_ATTRIBUTE_* bits the records use (MS-FSCC 2.6).
inline constexpr uint32_t file_attribute_hidden = 0x2;
inline constexpr uint32_t file_attribute_directory = 0x10;
inline constexpr uint32_t file_attribute_reparse_point = 0x400;

struct ConnectArgs {
  std::string address;
  std::string username;
  std::string password;
  std::optional<std::string> domain;
  std::optional<uint32_t> timeout_ms;
};

struct SessionState {
  std::shared_ptr<smb::Client> client;
  // Keyed by the exact share name the host passed; grows until close().
  std::map<std::string, std::shared_ptr<smb::Tree>> trees;
};

// The session lock around its state; an empty state means closed.
struct SessionSlot {
  // Every call on the session starts on this strand, so calls reach the lock in the order the
  // host issued them, however many workers the runtime has.
  asio::any_io_executor strand;
  asio::any_io_executor base;  // the runtime's own executor, for the readers' strands
  AsyncMutex lock;
  std::optional<SessionState> state;
  // what the session's readers may hold fetched ahead, together
  std::shared_ptr<AheadBudget> ahead_budget = std::make_shared<AheadBudget>();
};

struct ReaderSlot {
  ReaderSlot() = default;
  ReaderSlot(const ReaderSlot&) = delete;
  ReaderSlot& operator=(const ReaderSlot&) = delete;
  // A reader let go without close() fetches nothing more; what is on the wire ends on its own.
  ~ReaderSlot() {
    if (ahead) ahead->stop();
  }

  asio::any_io_executor strand;  // as for sessions: calls reach the lock in issue order
  asio::any_io_executor base;    // where the reads themselves run, in parallel
  AsyncRwLock lock;
  std::shared_ptr<smb::File> file;  // null once closed
  uint64_t size = 0;                // end of file at open; reads are clipped to it
  std::shared_ptr<ReadAhead> ahead;
};

struct ShareRecord {
  std::string name;
  bool disk = false;
  std::string comment;
};

struct EntryRecord {
  std::string name;
  bool folder = false;
  double size = 0;
  double modified_ms = 0;
  bool link = false;
  bool hidden = false;
};

struct OpenedReader {
  std::shared_ptr<ReaderSlot> slot;
  double size = 0;
  double modified_ms = 0;
};

// Bytes of one read, filled in place; `size` may be short of the block at end of file.
struct ReadResult {
  ReadBlock block;
  std::size_t size = 0;
};

asio::awaitable<std::shared_ptr<SessionSlot>> connect_session(ConnectArgs args);
asio::awaitable<void> close_session(std::shared_ptr<SessionSlot> slot);
asio::awaitable<std::vector<ShareRecord>> list_shares(std::shared_ptr<SessionSlot> slot);
asio::awaitable<std::vector<EntryRecord>> list_directory(std::shared_ptr<SessionSlot> slot,
                                                         std::string share, std::string path);
asio::awaitable<EntryRecord> stat_item(std::shared_ptr<SessionSlot> slot, std::string share,
                                       std::string path);
asio::awaitable<OpenedReader> open_reader(std::shared_ptr<SessionSlot> slot, std::string share,
                                          std::string path);
asio::awaitable<ReadResult> read_at(std::shared_ptr<ReaderSlot> slot, double offset,
                                    uint32_t length, std::shared_ptr<ReadBufferPool> buffers);
asio::awaitable<void> close_reader(std::shared_ptr<ReaderSlot> slot);
asio::awaitable<void> panic_for_test();

// Record conversions, exposed for tests.
ShareRecord share_record(const smb::ShareInfo& s);
EntryRecord entry_record(const smb::DirEntry& e);
// Drops "." and ".." and converts the rest, in the server's order.
std::vector<EntryRecord> entry_records(const std::vector<smb::DirEntry>& entries);

}  // namespace vantrel::smb_addon

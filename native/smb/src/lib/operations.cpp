#include "operations.hpp"

#include <algorithm>
#include <cstdlib>
#include <span>
#include <stdexcept>
#include <string_view>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/this_coro.hpp>

#include "client_task.hpp"
#include "errors.hpp"
#include "rules.hpp"

namespace vantrel::smb_addon {
namespace {

// Awaits one client operation; its failure leaves as an addon error.
template <class T>
asio::awaitable<T> mapped(asio::awaitable<T> op) {
  try {
    co_return co_await std::move(op);
  } catch (const smb::Error& e) {
    throw map_client_error(e);
  }
}

SmbError session_closed() { return smb_error(kind::closed, detail_text::session_closed); }
SmbError reader_closed() { return smb_error(kind::closed, detail_text::reader_closed); }

void require_path(std::string_view path) {
  if (!check_path(path)) throw smb_error(kind::invalid, detail_text::unsafe_path);
}

// With the session lock held. A failed lookup is not cached, so the next call tries again.
asio::awaitable<std::shared_ptr<smb::Tree>> tree_for_share(SessionState& state,
                                                           const std::string& share) {
  if (auto it = state.trees.find(share); it != state.trees.end()) co_return it->second;
  auto tree = co_await mapped(state.client->connect_tree(share));
  state.trees.emplace(share, tree);
  co_return tree;
}

// ---- client tasks: each runs under run_client_task ----

asio::awaitable<std::shared_ptr<SessionSlot>> connect_task(smb::ClientConfig config) {
  auto ex = co_await asio::this_coro::executor;
  auto client = co_await mapped(smb::Client::connect(ex, std::move(config)));
  auto slot = std::make_shared<SessionSlot>();
  slot->base = ex;
  slot->strand = asio::make_strand(ex);
  slot->state.emplace(SessionState{std::move(client), {}});
  co_return slot;
}

asio::awaitable<void> close_session_task(std::shared_ptr<SessionSlot> slot) {
  std::optional<SessionState> state;
  {
    auto guard = co_await slot->lock.lock();
    // Whatever queued behind us now finds the slot closed.
    state = std::exchange(slot->state, std::nullopt);
  }
  if (!state) co_return;
  for (auto& [name, tree] : state->trees) {
    try {
      co_await tree->disconnect();
    } catch (...) {
      // The server may be gone; the remaining shares still get their disconnect.
    }
  }
  // The share-listing pipe and its IPC$ tree go with the session too (failures swallowed).
  co_await state->client->close_kept();
  // Then the session itself (its failure swallowed too): open readers' reads now fail at once.
  co_await state->client->log_off();
  // Dropping the state releases our reference to the connection; open readers keep theirs.
}

asio::awaitable<std::vector<ShareRecord>> list_shares_task(std::shared_ptr<SessionSlot> slot) {
  auto guard = co_await slot->lock.lock();
  if (!slot->state) throw session_closed();
  auto shares = co_await mapped(slot->state->client->list_shares());
  std::vector<ShareRecord> out;
  out.reserve(shares.size());
  for (const auto& s : shares) out.push_back(share_record(s));
  co_return out;
}

asio::awaitable<std::vector<EntryRecord>> list_directory_task(std::shared_ptr<SessionSlot> slot,
                                                              std::string share,
                                                              std::string path) {
  auto guard = co_await slot->lock.lock();
  if (!slot->state) throw session_closed();
  auto tree = co_await tree_for_share(*slot->state, share);
  auto entries = co_await mapped(tree->list(std::move(path)));
  co_return entry_records(entries);
}

asio::awaitable<EntryRecord> stat_task(std::shared_ptr<SessionSlot> slot, std::string share,
                                       std::string path) {
  auto guard = co_await slot->lock.lock();
  if (!slot->state) throw session_closed();
  auto tree = co_await tree_for_share(*slot->state, share);
  auto info = co_await mapped(tree->stat(path));
  EntryRecord r;
  r.name = std::string(stat_name(path));
  r.folder = info.directory;
  r.size = static_cast<double>(info.end_of_file);
  r.modified_ms = filetime_to_ms(info.last_write_time);
  r.link = info.reparse_point;
  r.hidden = (info.attributes & file_attribute_hidden) != 0;
  co_return r;
}

asio::awaitable<OpenedReader> open_reader_task(std::shared_ptr<SessionSlot> slot,
                                               std::string share, std::string path) {
  auto guard = co_await slot->lock.lock();
  if (!slot->state) throw session_closed();
  auto tree = co_await tree_for_share(*slot->state, share);
  auto file = co_await mapped(tree->open_read(std::move(path)));
  OpenedReader r;
  r.slot = std::make_shared<ReaderSlot>();
  r.slot->strand = asio::make_strand(slot->base);
  r.slot->base = slot->base;
  r.slot->size = file->size();
  r.slot->ahead = std::make_shared<ReadAhead>(slot->base, file->size(), slot->ahead_budget);
  r.size = static_cast<double>(file->size());
  r.modified_ms = filetime_to_ms(file->last_write_time());
  r.slot->file = std::move(file);
  co_return r;
}

asio::awaitable<ReadResult> read_task(std::shared_ptr<ReaderSlot> slot, uint64_t offset,
                                      uint32_t length, std::shared_ptr<ReadBufferPool> buffers) {
  auto guard = co_await slot->lock.lock_shared();
  if (!slot->file) throw reader_closed();
  ReadResult result;
  // Nothing is asked of the server for ranges at or past the size known at open.
  if (length == 0 || offset >= slot->size) co_return result;
  std::size_t want = static_cast<std::size_t>(std::min<uint64_t>(length, slot->size - offset));
  const ReadAhead::HostRead under_way(slot->ahead, want);
  if (auto ahead = co_await mapped(slot->ahead->take(slot->file, offset, want, buffers))) {
    result.block = std::move(ahead->block);
    result.size = ahead->size;
    co_return result;
  }
  result.block = buffers->acquire(want);
  // The transfer itself leaves the reader's strand, so parallel reads do not take turns on it.
  auto transfer = slot->file->read(offset, std::span<std::byte>(result.block.data(), want));
  auto spawned = asio::co_spawn(slot->base, std::move(transfer), asio::use_awaitable);
  result.size = co_await mapped(std::move(spawned));
  // a reader read in order fetches ahead again, behind this read
  slot->ahead->resume(slot->file);
  co_return result;
}

asio::awaitable<void> close_reader_task(std::shared_ptr<ReaderSlot> slot) {
  std::shared_ptr<smb::File> file;
  {
    // Running reads finish first; reads queued behind us then find the reader closed.
    auto guard = co_await slot->lock.lock_exclusive();
    file = std::move(slot->file);
  }
  if (!file) co_return;
  // what is still being fetched ahead ends before the handle does; what it read is not wanted
  slot->ahead->stop();
  co_await slot->ahead->drained();
  try {
    co_await file->close();
  } catch (...) {
    // The server, share or session may be gone; the handle is released either way.
  }
}

asio::awaitable<void> panic_task() {
  // Read at every call so a test can flip it between calls.
  const char* value = std::getenv("VANTREL_SMB_PANIC_TEST");
  if (value != nullptr && std::string_view(value) == "1") {
    throw std::runtime_error("panic for test");
  }
  co_return;
}

}  // namespace

// ---- method bodies: argument limits first, then the client task ----
// The work is always a named local: g++ 12 destroys a lambda (or any aggregate) temporary twice
// when it is passed straight to a coroutine inside a co_await expression.

asio::awaitable<std::shared_ptr<SessionSlot>> connect_session(ConnectArgs args) {
  if (!check_address(args.address)) throw smb_error(kind::invalid, detail_text::bad_address);
  smb::ClientConfig config;
  config.address = std::move(args.address);
  config.username = std::move(args.username);
  config.password = std::move(args.password);
  config.domain = args.domain.value_or(std::string());
  config.timeout = effective_timeout(args.timeout_ms);
  auto work = [config = std::move(config)]() mutable { return connect_task(std::move(config)); };
  co_return co_await run_client_task(std::move(work));
}

asio::awaitable<void> close_session(std::shared_ptr<SessionSlot> slot) {
  auto work = [slot] { return close_session_task(slot); };
  co_await run_client_task(std::move(work));
}

asio::awaitable<std::vector<ShareRecord>> list_shares(std::shared_ptr<SessionSlot> slot) {
  auto work = [slot] { return list_shares_task(slot); };
  co_return co_await run_client_task(std::move(work));
}

asio::awaitable<std::vector<EntryRecord>> list_directory(std::shared_ptr<SessionSlot> slot,
                                                         std::string share, std::string path) {
  require_path(path);
  auto work = [slot, share, path] { return list_directory_task(slot, share, path); };
  co_return co_await run_client_task(std::move(work));
}

asio::awaitable<EntryRecord> stat_item(std::shared_ptr<SessionSlot> slot, std::string share,
                                       std::string path) {
  require_path(path);
  auto work = [slot, share, path] { return stat_task(slot, share, path); };
  co_return co_await run_client_task(std::move(work));
}

asio::awaitable<OpenedReader> open_reader(std::shared_ptr<SessionSlot> slot, std::string share,
                                          std::string path) {
  require_path(path);
  auto work = [slot, share, path] { return open_reader_task(slot, share, path); };
  co_return co_await run_client_task(std::move(work));
}

asio::awaitable<ReadResult> read_at(std::shared_ptr<ReaderSlot> slot, double offset,
                                    uint32_t length, std::shared_ptr<ReadBufferPool> buffers) {
  if (!check_range(offset, length)) throw smb_error(kind::invalid, detail_text::bad_range);
  // The fraction is cut off: an offset of 10.9 reads from byte 10.
  auto start = static_cast<uint64_t>(offset);
  auto work = [slot, start, length, buffers] { return read_task(slot, start, length, buffers); };
  co_return co_await run_client_task(std::move(work));
}

asio::awaitable<void> close_reader(std::shared_ptr<ReaderSlot> slot) {
  auto work = [slot] { return close_reader_task(slot); };
  co_await run_client_task(std::move(work));
}

asio::awaitable<void> panic_for_test() {
  auto work = [] { return panic_task(); };
  co_await run_client_task(std::move(work));
}

}  // namespace vantrel::smb_addon

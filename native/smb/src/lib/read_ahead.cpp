#include "read_ahead.hpp"

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>
#include <utility>

#include <asio/co_spawn.hpp>

namespace vantrel::smb_addon {

// ---- AheadBudget ----

bool AheadBudget::reserve(std::size_t n) {
  std::lock_guard lk(m_);
  if (used_ + n > limit_) return false;
  used_ += n;
  return true;
}

void AheadBudget::release(std::size_t n) {
  std::lock_guard lk(m_);
  used_ -= std::min(n, used_);
}

std::size_t AheadBudget::used() const {
  std::lock_guard lk(m_);
  return used_;
}

// ---- LinkGauge ----

LinkGauge::LinkGauge(std::size_t max_window)
    : max_window_(std::max(max_window, 4 * min_piece)), window_(2 * min_piece) {
  round_target_ = window_;
}

double LinkGauge::rate() const { return *std::max_element(std::begin(rates_), std::end(rates_)); }

double LinkGauge::round_trip() const {
  const double r = rate();
  if (r <= 0) return 0;
  double best = std::numeric_limits<double>::max();
  for (const auto& q : quickest_) {
    if (q.bytes > 0) best = std::min(best, q.seconds - q.bytes / r);
  }
  return best == std::numeric_limits<double>::max() ? 0 : std::max(0.0, best);
}

void LinkGauge::arrived(std::size_t bytes, std::chrono::nanoseconds latency, bool full, Clock::time_point now) {
  // the first round starts when its first request was sent
  if (round_start_ == Clock::time_point{}) round_start_ = now - latency;
  const Sample s{std::chrono::duration<double>(latency).count(), static_cast<double>(bytes)};
  const int cls = std::clamp(static_cast<int>(std::bit_width(bytes / min_piece)) - 1, 0, classes - 1);
  if (quickest_[cls].bytes == 0 || s.seconds < quickest_[cls].seconds) quickest_[cls] = s;
  round_bytes_ += bytes;
  round_request_ = std::max(round_request_, bytes);
  round_full_ = round_full_ || full;
  if (round_bytes_ >= round_target_) end_round(now);
}

void LinkGauge::end_round(Clock::time_point now) {
  const double seconds = std::chrono::duration<double>(now - round_start_).count();
  // Only a round in which the link set the pace says how fast it is; a host that reads slower than
  // the link leaves the window as it is.
  if (round_full_ && seconds > 0) {
    // over this round and the one before when the link set its pace too: requests held up on our
    // side and then taken together would otherwise show a rate the link never had
    const double bytes = static_cast<double>(round_bytes_) + last_round_bytes_;
    rates_[rate_next_] = bytes / (seconds + last_round_seconds_);
    last_round_bytes_ = static_cast<double>(round_bytes_);
    last_round_seconds_ = seconds;
    rate_next_ = (rate_next_ + 1) % rate_rounds;
    const double r = rate();
    if (startup_) {
      if (r >= startup_best_ * 1.25) {
        startup_best_ = r;
        flat_rounds_ = 0;
      } else if (++flat_rounds_ >= 3) {
        startup_ = false;
      }
    }
    const double rt = round_trip();
    // half a millisecond of the link, in whole steps of 16 KiB
    const std::size_t link_piece = static_cast<std::size_t>(r * 0.0005) / piece_step * piece_step;
    piece_ = std::clamp(link_piece, min_piece, max_piece);
    // the requests as they went: a block smaller than a piece goes in one
    request_ = std::min(piece_, std::max(round_request_, min_piece));
    const double carried = r * rt + static_cast<double>(request_);
    // at first twice what the link carried, so the window doubles while the rate keeps up with it
    const double next = startup_ ? std::max(static_cast<double>(window_), 2 * carried) : gain * carried;
    // A fast link (half a millisecond of it twice the smallest request) keeps four on the wire: a
    // queue there costs a seek little, while the host and the server need the overlap.
    const std::size_t least = (link_piece >= 2 * min_piece ? 4 : 2) * request_;
    window_ = std::clamp(static_cast<std::size_t>(next), least, max_window_);
  } else {
    last_round_bytes_ = 0;
    last_round_seconds_ = 0;
  }
  round_start_ = now;
  round_bytes_ = 0;
  round_target_ = std::max(window_, 4 * request_);
  round_request_ = 0;
  round_full_ = false;
}

// ---- ReadAhead ----

struct ReadAhead::Block {
  Block(uint64_t at, std::size_t n, ReadBlock m)
      : offset(at), length(n), memory(std::move(m)), data_end(at + n) {}
  uint64_t end() const { return offset + length; }

  const uint64_t offset;
  const std::size_t length;
  ReadBlock memory;
  // Requests go out in order from the start; `sent` bytes of it have been asked for.
  std::size_t sent = 0;
  std::size_t running = 0;
  // A host read waits for it: its requests go out even when it is dropped meanwhile, and its
  // memory is shared, so no read may take it whole.
  std::size_t claims = 0;
  bool dropped = false;
  bool ended = false;
  uint64_t data_end;  // where the file's bytes end within it (earlier at end of file)
  uint64_t breaks = 0;  // the open's lease break count before its first request was sent
  uint64_t failed_at = std::numeric_limits<uint64_t>::max();  // start of the first failed request
  std::exception_ptr failure;
  Clock::time_point ended_at;
  AsyncEvent done;
};

ReadAhead::ReadAhead(asio::any_io_executor ex, uint64_t size, std::shared_ptr<AheadBudget> budget)
    : ex_(std::move(ex)), size_(size), budget_(std::move(budget)), gauge_(reader_limit) {}

ReadAhead::HostRead::HostRead(std::shared_ptr<ReadAhead> ahead, std::size_t want)
    : ahead_(std::move(ahead)), want_(want) {
  std::lock_guard lk(ahead_->m_);
  ++ahead_->host_reads_;
  ahead_->host_bytes_ += want_;
}

ReadAhead::HostRead::~HostRead() {
  std::lock_guard lk(ahead_->m_);
  --ahead_->host_reads_;
  ahead_->host_bytes_ -= want_;
}

bool ReadAhead::host_covers() const {
  // A host that keeps several reads in flight leaves the link no gap between them to fill, and
  // once they hold as much as may be fetched ahead, fetching more only adds a block of memory to
  // fault in and requests that go between the host's (four 16 MiB reads in flight ran 4% slower
  // with it than without).
  return host_reads_ >= 2 && host_bytes_ >= reader_limit;
}

std::size_t ReadAhead::held_limit() const {
  // A host slower than the link gets a little more than the link needs, not the whole bound.
  return std::min(reader_limit, std::max(2 * window(), 2 * block_length_));
}

std::size_t ReadAhead::window() const {
  // What the link needs, and never less than the reads the host has under way: a host that chose
  // to keep more in flight has its reasons. No more than that either: the surplus would only
  // queue, and a seek's read waits behind it. Until the link's rate is known, though, two of the
  // host's reads: the link's window doubles from far below what a slow link with a long round
  // trip needs, and would leave it idle for part of each of its first round trips.
  const std::size_t host = std::max(peak_reading_ * block_length_, gauge_.starting() ? 2 * block_length_ : 0);
  return std::max(gauge_.window(), host);
}

void ReadAhead::finish(Block& b, Clock::time_point now) {
  if (b.ended || b.running > 0) return;
  if (b.sent < b.length && !(b.dropped && b.claims == 0)) return;
  b.ended = true;
  b.ended_at = now;
  b.done.set();
}

void ReadAhead::release_front() {
  const auto& b = blocks_.front();
  held_ -= b->length;
  budget_->release(b->length);
  blocks_.pop_front();
}

void ReadAhead::drop(const std::shared_ptr<Block>& b) {
  b->dropped = true;
  held_ -= b->length;
  budget_->release(b->length);
  finish(*b, Clock::now());
}

void ReadAhead::drop_all() {
  for (const auto& b : blocks_) drop(b);
  blocks_.clear();
}

bool ReadAhead::may_cache(const smb::File& file) {
  const auto caching = file.caching();
  if (caching.breaks != breaks_ || !caching.read) {
    // what was fetched or is being fetched may be older than the file: none of it is handed over,
    // and nothing more of it goes on the wire
    drop_all();
    const auto now = Clock::now();
    for (const auto& b : sending_) {
      // a host read waiting for it learns that it ended, and then finds it from before the break
      b->sent = b->length;
      finish(*b, now);
    }
    sending_.clear();
    breaks_ = caching.breaks;
  }
  cacheable_ = caching.read;
  return cacheable_;
}

void ReadAhead::plan(std::vector<Piece>& out) {
  if (stopped_) return;
  const auto now = Clock::now();
  const std::size_t window = this->window();
  while (in_flight_ < window) {
    while (!sending_.empty()) {
      const auto& f = sending_.front();
      if (f->sent < f->length && !(f->dropped && f->claims == 0)) break;
      sending_.pop_front();
    }
    if (sending_.empty()) {
      if (!enabled_ || !cacheable_ || plan_end_ >= size_ || !buffers_ || host_covers()) break;
      const auto length = static_cast<std::size_t>(std::min<uint64_t>(block_length_, size_ - plan_end_));
      if (held_ + length > held_limit() || !budget_->reserve(length)) break;
      auto b = std::make_shared<Block>(plan_end_, length, buffers_->acquire(length));
      b->breaks = breaks_;
      plan_end_ += length;
      held_ += length;
      blocks_.push_back(b);
      sending_.push_back(std::move(b));
    }
    const auto& b = sending_.front();
    // a large block goes in at most sixteen requests, as the client splits a large read itself
    const std::size_t piece = std::clamp(b->length / 16, gauge_.piece(), LinkGauge::max_piece);
    const std::size_t length = std::min(piece, b->length - b->sent);
    in_flight_ += length;
    ++b->running;
    ++running_;
    ++requests_;
    out.push_back(Piece{b, b->sent, length, now, in_flight_ >= window});
    b->sent += length;
  }
}

void ReadAhead::send(std::vector<Piece> pieces, const std::shared_ptr<smb::File>& file) {
  for (auto& p : pieces) {
    auto into = std::span<std::byte>(p.block->memory.data() + p.at, p.length);
    auto transfer = file->read(p.block->offset + p.at, into);
    // the handler keeps the file and the block alive while the request runs, also when the reader
    // is let go meanwhile
    asio::co_spawn(ex_, std::move(transfer),
                   [self = shared_from_this(), p, file](std::exception_ptr e, std::size_t n) {
                     self->piece_ended(p, std::move(e), n, file);
                   });
  }
}

void ReadAhead::piece_ended(const Piece& p, std::exception_ptr failure, std::size_t n,
                            const std::shared_ptr<smb::File>& file) {
  std::vector<Piece> more;
  {
    std::lock_guard lk(m_);
    const auto now = Clock::now();
    Block& b = *p.block;
    in_flight_ -= p.length;
    --b.running;
    --running_;
    const uint64_t at = b.offset + p.at;
    if (failure) {
      if (at < b.failed_at) {
        b.failed_at = at;
        b.failure = std::move(failure);
      }
      // Nothing after it is asked for: the read that wants those bytes meets this failure, and
      // the reads after it go to the server as they would have without the read-ahead.
      b.sent = b.length;
      while (!blocks_.empty() && blocks_.back()->offset > b.offset) {
        drop(blocks_.back());
        blocks_.pop_back();
      }
      if (!blocks_.empty()) plan_end_ = blocks_.back()->end();
      enabled_ = false;
    } else {
      if (n < p.length) b.data_end = std::min(b.data_end, at + n);
      gauge_.arrived(p.length, now - p.sent, p.full, now);
    }
    finish(b, now);
    if (may_cache(*file)) plan(more);
    if (stopped_ && running_ == 0) drained_.set();
  }
  send(std::move(more), file);
}

asio::awaitable<std::optional<AheadBytes>> ReadAhead::take(std::shared_ptr<smb::File> file, uint64_t offset,
                                                           std::size_t want,
                                                           std::shared_ptr<ReadBufferPool> buffers) {
  const auto asked = Clock::now();
  const uint64_t end = offset + want;
  std::vector<std::shared_ptr<Block>> mine;
  bool whole = false;  // exactly one block, exactly this range, nobody else's: handed over as it is
  uint64_t covered_end = offset;
  std::vector<Piece> pieces;
  {
    std::lock_guard lk(m_);
    if (stopped_) co_return std::nullopt;
    if (!buffers_) buffers_ = buffers;
    ++reading_;
    const bool in_order = offset == next_offset_;
    next_offset_ = end;
    may_cache(*file);
    const bool covered = !blocks_.empty() && offset >= blocks_.front()->offset && offset < plan_end_;
    if (!covered) {
      // A jump: what was planned is not wanted, and of it nothing more goes on the wire. The read
      // goes to the server now; the read-ahead starts again after it when the host reads in order.
      drop_all();
      plan_end_ = end;
      enabled_ = in_order;
      if (in_order) block_length_ = std::max(want, min_block);
      --reading_;
      if (!in_order) peak_reading_ = 0;
      co_return std::nullopt;
    }
    // bytes the host skipped within what was planned are not wanted
    while (blocks_.front()->end() <= offset) {
      drop(blocks_.front());
      blocks_.pop_front();
    }
    for (const auto& b : blocks_) {
      if (b->offset >= end) break;
      whole = b->claims == 0 && b->offset == offset && b->length == want;
      ++b->claims;
      mine.push_back(b);
    }
    whole = whole && mine.size() == 1;
    covered_end = std::min(plan_end_, end);
    while (!blocks_.empty() && blocks_.front()->end() <= end) release_front();
    plan_end_ = std::max(plan_end_, end);
    enabled_ = true;
    block_length_ = std::max(want, min_block);
    peak_reading_ = std::max(peak_reading_, reading_);
    plan(pieces);
  }
  send(std::move(pieces), file);

  for (const auto& b : mine) co_await b->done.wait();
  {
    std::lock_guard lk(m_);
    --reading_;
  }
  // the lease as it is now: a break since these bytes were asked for may have let another client
  // change them on the server, and the host then must not get them
  const auto caching = file->caching();
  bool fresh = file->usable() && caching.read;
  for (const auto& b : mine) fresh = fresh && asked - b->ended_at <= keep && b->breaks == caching.breaks;
  if (!fresh) {
    // Fetched before a long pause or a lease break, or the handle can no longer be read through
    // (the session's close disconnected its share, say): the read goes to the server as it would
    // have without the fetch, and so does everything planned with it.
    std::lock_guard lk(m_);
    drop_all();
    co_return std::nullopt;
  }
  // a failure among these bytes is what this read would have met on the wire a little later: the
  // same error, and no second wait for a connection that could not be carried on
  for (const auto& b : mine) {
    if (b->failure && b->failed_at < covered_end) std::rethrow_exception(b->failure);
  }
  AheadBytes out;
  if (whole) {
    Block& b = *mine.front();
    out.size = static_cast<std::size_t>(std::min(b.data_end, end) - offset);
    out.block = std::move(b.memory);
    co_return out;
  }
  out.block = buffers->acquire(want);
  uint64_t pos = offset;
  bool file_ended = false;
  for (const auto& b : mine) {
    const uint64_t to = std::min({end, b->end(), b->data_end});
    if (to > pos) std::memcpy(out.block.data() + (pos - offset), b->memory.data() + (pos - b->offset), to - pos);
    pos = std::max(pos, to);
    if (b->data_end < b->end()) {
      file_ended = true;
      break;
    }
  }
  out.size = static_cast<std::size_t>(pos - offset);
  if (!file_ended && pos < end) {
    // the host asked for more than was planned: the rest comes from the server
    out.size += co_await file->read(pos, std::span<std::byte>(out.block.data() + out.size, end - pos));
  }
  co_return out;
}

void ReadAhead::resume(const std::shared_ptr<smb::File>& file) {
  std::vector<Piece> pieces;
  {
    std::lock_guard lk(m_);
    plan_end_ = std::max(plan_end_, next_offset_);
    if (may_cache(*file)) plan(pieces);
  }
  send(std::move(pieces), file);
}

void ReadAhead::stop() {
  std::lock_guard lk(m_);
  stopped_ = true;
  drop_all();
  sending_.clear();
  if (running_ == 0) drained_.set();
}

asio::awaitable<void> ReadAhead::drained() { co_await drained_.wait(); }

ReadAhead::Stats ReadAhead::stats() const {
  std::lock_guard lk(m_);
  return Stats{held_, in_flight_, window(), requests_, blocks_.size()};
}

}  // namespace vantrel::smb_addon

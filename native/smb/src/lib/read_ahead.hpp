// Read-ahead for a reader that is read in order: keeps enough READ requests outstanding to cover
// the link's bandwidth-delay product, as measured from the requests' own round trips, within a
// memory bound per reader and one per session. A read that jumps elsewhere stops it and goes to
// the server at once. Knows nothing of Node.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>

#include "async_locks.hpp"
#include "read_buffers.hpp"
#include "vantrel/smb/client.hpp"

namespace vantrel::smb_addon {

using Clock = std::chrono::steady_clock;

// Bytes fetched ahead and not yet taken by the host, over all readers of one session.
class AheadBudget {
 public:
  static constexpr std::size_t session_limit = 32u << 20;

  explicit AheadBudget(std::size_t limit = session_limit) : limit_(limit) {}
  bool reserve(std::size_t n);
  void release(std::size_t n);
  std::size_t used() const;

 private:
  const std::size_t limit_;
  mutable std::mutex m_;
  std::size_t used_ = 0;
};

// How many bytes to keep requested and not yet arrived, learnt from the requests themselves in the
// manner of BBR: the link's rate is the best delivery rate of recent rounds in which it set the
// pace, its round trip the shortest time a request took less the time its bytes took at that rate.
// The window is their product and a request more, with a tenth to spare: the link stays busy
// through the usual ups and downs, and what queues on the way (that a seek's read waits behind)
// stays a small part of a fresh read's time. At first the window is twice what the link carried,
// so it doubles each round until the rate stops growing. Not thread-safe: its reader's lock
// guards it.
class LinkGauge {
 public:
  static constexpr std::size_t min_piece = 32u << 10;
  static constexpr std::size_t max_piece = 1u << 20;
  static constexpr std::size_t piece_step = 16u << 10;
  static constexpr double gain = 1.1;

  explicit LinkGauge(std::size_t max_window);

  std::size_t window() const { return window_; }
  // The most one request asks for: about half a millisecond of the link, so that what a seek's
  // read queues behind stays small, and never so small that a fast link is held up by the cost of
  // each request (on loopback a block of a media pipeline's size goes in one). In steps of 16 KiB,
  // not halved to a power of two: each answer brings 84 bytes of headers, and where the link sets
  // the pace they take their share of it from the stream (0.26% of 32 KiB pieces, 0.17% of 48 KiB).
  std::size_t piece() const { return piece_; }
  // A request of `bytes` arrived `latency` after it was sent. `full`: when it was sent the window
  // was full, so the link and not the host set the pace.
  void arrived(std::size_t bytes, std::chrono::nanoseconds latency, bool full, Clock::time_point now);

  double rate() const;               // bytes a second; 0 until known
  bool starting() const { return startup_; }  // still doubling: the rate is not known yet
  double round_trip() const;         // seconds; the shortest seen less the bytes' time at rate()

 private:
  void end_round(Clock::time_point now);

  static constexpr int classes = 6;       // request sizes 32 KiB, 64 KiB .. 1 MiB (and in between)
  static constexpr int rate_rounds = 8;   // recent rounds whose rate is kept
  const std::size_t max_window_;
  std::size_t window_;
  std::size_t piece_ = min_piece;
  std::size_t request_ = min_piece;  // the size requests had lately
  bool startup_ = true;
  double startup_best_ = 0;
  int flat_rounds_ = 0;
  // the quickest request seen of each size class: a queue only ever adds to the time
  struct Sample {
    double seconds = 0;
    double bytes = 0;
  };
  Sample quickest_[classes] = {};
  double rates_[rate_rounds] = {};
  int rate_next_ = 0;
  double last_round_bytes_ = 0;  // the round before, when the link set its pace
  double last_round_seconds_ = 0;
  Clock::time_point round_start_{};
  std::size_t round_bytes_ = 0;
  std::size_t round_target_ = 0;
  std::size_t round_request_ = 0;  // the largest request of the round
  bool round_full_ = false;
};

// What a host read got from the read-ahead; `size` may be short of the range at end of file.
struct AheadBytes {
  ReadBlock block;
  std::size_t size = 0;
};

class ReadAhead : public std::enable_shared_from_this<ReadAhead> {
 public:
  static constexpr std::size_t reader_limit = 16u << 20;
  // A block is fetched for each range the host is expected to ask for; tiny reads share one.
  static constexpr std::size_t min_block = 64u << 10;
  // Longest fetched bytes wait for the host: a player paused for minutes must get the file as it
  // is now, not bytes read before the pause.
  static constexpr auto keep = std::chrono::seconds(1);

  // `size`: the end of file known at open; nothing past it is fetched.
  ReadAhead(asio::any_io_executor ex, uint64_t size, std::shared_ptr<AheadBudget> budget);

  // One host read under way, from before its take() to its end, wherever its bytes come from.
  class HostRead {
   public:
    HostRead(std::shared_ptr<ReadAhead> ahead, std::size_t want);
    ~HostRead();
    HostRead(const HostRead&) = delete;
    HostRead& operator=(const HostRead&) = delete;

   private:
    std::shared_ptr<ReadAhead> ahead_;
    std::size_t want_;
  };

  // A host read of [offset, offset + want) through `file` (want > 0, the range within the size).
  // Gives the bytes when the range was fetched or is being fetched ahead (as they are, without a
  // copy, when exactly this range was fetched), or nothing when the read must go to the server
  // itself: a jump elsewhere, the first read, bytes fetched too long ago, a handle that can no
  // longer be read through, an open whose lease does not let it cache what it reads, or bytes
  // asked for before the lease was last broken (the file may have changed since). Either way it plans what to fetch next, and a jump stops what was
  // planned. A failed fetch of these bytes throws the client's error, as the read itself would have.
  asio::awaitable<std::optional<AheadBytes>> take(std::shared_ptr<smb::File> file, uint64_t offset,
                                                  std::size_t want, std::shared_ptr<ReadBufferPool> buffers);

  // After a read that went to the server itself: starts fetching after the host's last read when
  // the host reads in order, behind that read's own requests.
  void resume(const std::shared_ptr<smb::File>& file);
  // Fetches nothing more and lets go of what was not taken; requests on the wire end on their own.
  void stop();
  // Once stopped: resumes when no request is on the wire any more.
  asio::awaitable<void> drained();

  struct Stats {
    std::size_t held = 0;        // bytes fetched or being fetched ahead, not taken
    std::size_t in_flight = 0;   // bytes requested, not arrived
    std::size_t window = 0;      // bytes kept requested: the link's need or the host's, the larger
    std::size_t requests = 0;    // requests sent so far
    std::size_t blocks = 0;      // blocks planned and not taken
  };
  Stats stats() const;

 private:
  struct Block;
  struct Piece {
    std::shared_ptr<Block> block;
    std::size_t at = 0;  // within the block
    std::size_t length = 0;
    Clock::time_point sent;
    bool full = false;
  };

  std::size_t window() const;
  std::size_t held_limit() const;
  bool host_covers() const;
  // With the lock held, all of these.
  void finish(Block& b, Clock::time_point now);
  void release_front();
  void plan(std::vector<Piece>& out);
  void drop(const std::shared_ptr<Block>& b);
  void drop_all();
  void send(std::vector<Piece> pieces, const std::shared_ptr<smb::File>& file);
  void piece_ended(const Piece& p, std::exception_ptr failure, std::size_t n,
                   const std::shared_ptr<smb::File>& file);

  // Whether `file` lets bytes be fetched ahead now: its lease includes read caching. Notes the
  // lease's break count for the blocks planned from here on, and drops what was planned under an
  // older one. With the lock held.
  bool may_cache(const smb::File& file);

  const asio::any_io_executor ex_;
  const uint64_t size_;
  const std::shared_ptr<AheadBudget> budget_;

  mutable std::mutex m_;  // guards everything below
  std::shared_ptr<ReadBufferPool> buffers_;
  LinkGauge gauge_;
  bool stopped_ = false;
  bool enabled_ = false;  // the host reads in order: plan new blocks
  bool cacheable_ = false;  // the open's lease lets it cache: plan new blocks
  uint64_t breaks_ = 0;     // the lease's break count the blocks planned now are asked under
  // Where the host's last read ended. A first read from the start of the file counts as in order:
  // a player opens a track and reads on from there, and the read after it is then fetched ahead,
  // not left for a round trip of its own.
  uint64_t next_offset_ = 0;
  uint64_t plan_end_ = 0;          // where the next block starts
  std::size_t block_length_ = 0;   // the host's last read, at least min_block
  std::size_t reading_ = 0;        // host reads waiting for fetched bytes now
  std::size_t host_reads_ = 0;     // host reads under way, from here or from the server
  std::size_t host_bytes_ = 0;     // what they asked for
  std::size_t peak_reading_ = 0;   // the most at once since the host last jumped
  std::deque<std::shared_ptr<Block>> blocks_;   // not taken, in file order, ending at plan_end_
  std::deque<std::shared_ptr<Block>> sending_;  // with requests still to send, in file order
  std::size_t held_ = 0;
  std::size_t in_flight_ = 0;
  std::size_t running_ = 0;  // requests on the wire
  std::size_t requests_ = 0;
  AsyncEvent drained_;
};

}  // namespace vantrel::smb_addon

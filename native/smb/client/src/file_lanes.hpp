// Lanes: more connections that one open file's reads are spread over. A server signs or seals
// the answers of one connection on one core (Samba runs a process per connection), so a stream
// that one connection's core holds back goes faster over two. Each lane is a connection and
// session of its own (its own client GUID, so the server gives it a process of its own) with the
// same file open on it. A lane is opened only once the file's reads have shown a rate that no
// ordinary link carries, where the server rather than the link sets the pace; a lane that fails
// a read is let go and the read goes over the file's own connection, so lanes never change what
// a read returns or how it fails.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "vantrel/smb/client.hpp"

namespace vantrel::smb {

class FileLanes : public std::enable_shared_from_this<FileLanes> {
 public:
  using Clock = std::chrono::steady_clock;

  struct Lane {
    std::shared_ptr<Client> client;
    std::shared_ptr<File> file;
    std::size_t outstanding = 0;  // bytes of reads under way on it
  };

  // Where one read goes: a lane, or none for the file's own connection. Counts the read's bytes
  // as under way there for as long as it is held.
  class Choice {
   public:
    Choice(std::shared_ptr<FileLanes> lanes, std::shared_ptr<Lane> lane, std::size_t bytes)
        : lanes_(std::move(lanes)), lane_(std::move(lane)), bytes_(bytes) {}
    Choice(Choice&& o) noexcept : lanes_(std::move(o.lanes_)), lane_(std::move(o.lane_)), bytes_(o.bytes_) {}
    Choice(const Choice&) = delete;
    Choice& operator=(const Choice&) = delete;
    Choice& operator=(Choice&&) = delete;
    ~Choice();
    const std::shared_ptr<Lane>& lane() const { return lane_; }

   private:
    std::shared_ptr<FileLanes> lanes_;
    std::shared_ptr<Lane> lane_;
    std::size_t bytes_;
  };

  // `most`: lanes beside the file's own connection. The rate is judged over each `judge_after`
  // bytes read; a lane opens when it reaches `min_rate` bytes a second.
  FileLanes(uint32_t most, std::size_t judge_after, double min_rate)
      : most_(most), judge_after_(judge_after), min_rate_(min_rate) {}

  // A read that nothing else runs beside: its first half for the file's own connection, its second
  // for a lane. None when there is no lane or other reads keep every connection busy already.
  std::optional<std::pair<Choice, Choice>> split(std::size_t bytes);
  // The connection with the fewest bytes under way; the file's own first.
  Choice pick(std::size_t bytes, Clock::time_point now = Clock::now());
  // A read of `bytes` ended at `now`. True when the reads have just shown the rate that opens a
  // lane: the caller opens one and reports with added() or failed(); until then no other.
  bool carried(std::size_t bytes, Clock::time_point now = Clock::now());
  // The lane the caller opened. False when the file was closed meanwhile: the caller closes it.
  bool added(std::shared_ptr<Lane> lane);
  // Opening a lane failed, or a lane failed a read (`lane`, let go): this file gets no more.
  void failed(const std::shared_ptr<Lane>& lane = nullptr);
  // The file is closed or can no longer be read through: no more lanes; the ones to close.
  std::vector<std::shared_ptr<Lane>> close();
  std::size_t count() const;

 private:
  const uint32_t most_;
  const std::size_t judge_after_;
  const double min_rate_;
  mutable std::mutex m_;
  std::vector<std::shared_ptr<Lane>> lanes_;
  std::size_t own_outstanding_ = 0;
  Clock::time_point mark_{};  // where the bytes being judged began
  std::size_t counted_ = 0;
  bool opening_ = false;
  bool given_up_ = false;
  bool closed_ = false;
};

}  // namespace vantrel::smb

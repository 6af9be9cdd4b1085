/*
 * Keeps count, under one mutex, of the read bytes under way on the file's own connection and on
 * each lane; it does no I/O itself. split() and pick() add a read's bytes and return a Choice
 * whose destructor takes them off. Once carried() returns true, it returns false until added() or
 * failed() reports.
 */
#include "file_lanes.hpp"

#include <utility>

namespace vantrel::smb {

FileLanes::Choice::~Choice() {
  // A moved-from Choice has no lanes_, so the bytes come off once.
  if (!lanes_) return;
  std::lock_guard lk(lanes_->m_);
  (lane_ ? lane_->outstanding : lanes_->own_outstanding_) -= bytes_;
}

std::optional<std::pair<FileLanes::Choice, FileLanes::Choice>> FileLanes::split(std::size_t bytes) {
  std::lock_guard lk(m_);
  if (lanes_.empty() || own_outstanding_ > 0) return std::nullopt;
  const auto& lane = lanes_.front();
  if (lane->outstanding > 0) return std::nullopt;
  // An odd size gives the lane the extra byte: 7 splits into 3 and 4.
  const std::size_t half = bytes / 2;
  own_outstanding_ += half;
  lane->outstanding += bytes - half;
  return std::pair{Choice(shared_from_this(), nullptr, half), Choice(shared_from_this(), lane, bytes - half)};
}

FileLanes::Choice FileLanes::pick(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lk(m_);
  if (mark_ == Clock::time_point{}) mark_ = now;
  std::shared_ptr<Lane> best;
  std::size_t least = own_outstanding_;
  for (const auto& l : lanes_) {
    if (l->outstanding < least) {
      best = l;
      least = l->outstanding;
    }
  }
  (best ? best->outstanding : own_outstanding_) += bytes;
  return Choice(shared_from_this(), std::move(best), bytes);
}

bool FileLanes::carried(std::size_t bytes, Clock::time_point now) {
  std::lock_guard lk(m_);
  if (closed_ || opening_ || given_up_ || lanes_.size() >= most_) return false;
  if (mark_ == Clock::time_point{}) mark_ = now;
  counted_ += bytes;
  if (counted_ < judge_after_) return false;
  const double seconds = std::chrono::duration<double>(now - mark_).count();
  // Idle time between reads counts too: 300 bytes over 2 seconds make 150 a second.
  const bool fast = seconds > 0 && static_cast<double>(counted_) / seconds >= min_rate_;
  // each stretch on its own: a host that started slowly and now reads fast still gets a lane
  mark_ = now;
  counted_ = 0;
  opening_ = fast;
  return fast;
}

bool FileLanes::added(std::shared_ptr<Lane> lane) {
  std::lock_guard lk(m_);
  opening_ = false;
  if (closed_) return false;
  lanes_.push_back(std::move(lane));
  return true;
}

void FileLanes::failed(const std::shared_ptr<Lane>& lane) {
  std::lock_guard lk(m_);
  if (lane) {
    // opening_ stays set here, since an opening under way still reports for itself.
    std::erase(lanes_, lane);
  } else {
    opening_ = false;
  }
  given_up_ = true;
}

std::vector<std::shared_ptr<FileLanes::Lane>> FileLanes::close() {
  std::lock_guard lk(m_);
  closed_ = true;
  // Leaves the list empty, so a second call returns no lanes.
  return std::exchange(lanes_, {});
}

std::size_t FileLanes::count() const {
  std::lock_guard lk(m_);
  return lanes_.size();
}

}  // namespace vantrel::smb

#include "read_buffers.hpp"

#include <bit>

namespace vantrel::smb_addon {

ReadBlock::ReadBlock(ReadBlock&& o) noexcept
    : pool_(std::move(o.pool_)), data_(std::exchange(o.data_, nullptr)), capacity_(std::exchange(o.capacity_, 0)) {}

ReadBlock& ReadBlock::operator=(ReadBlock&& o) noexcept {
  if (this != &o) {
    reset();
    pool_ = std::move(o.pool_);
    data_ = std::exchange(o.data_, nullptr);
    capacity_ = std::exchange(o.capacity_, 0);
  }
  return *this;
}

void ReadBlock::reset() {
  if (data_ == nullptr) return;
  if (pool_) {
    pool_->give_back(std::exchange(data_, nullptr), capacity_);
  } else {
    delete[] std::exchange(data_, nullptr);
  }
  pool_.reset();
  capacity_ = 0;
}

ReadBufferPool::~ReadBufferPool() {
  for (auto& list : free_) {
    for (std::byte* p : list) delete[] p;
  }
}

int ReadBufferPool::size_class(std::size_t capacity) {
  if (capacity < min_pooled || capacity > max_pooled || !std::has_single_bit(capacity)) return -1;
  return std::countr_zero(capacity) - std::countr_zero(min_pooled);
}

ReadBlock ReadBufferPool::acquire(std::size_t size) {
  if (size < min_pooled || size > max_pooled) {
    return ReadBlock(nullptr, new std::byte[size], size);
  }
  std::size_t capacity = std::bit_ceil(size);
  int cls = size_class(capacity);
  {
    std::lock_guard lk(m_);
    auto& list = free_[cls];
    if (!list.empty()) {
      std::byte* p = list.back();
      list.pop_back();
      kept_bytes_ -= capacity;
      return ReadBlock(shared_from_this(), p, capacity);
    }
  }
  return ReadBlock(shared_from_this(), new std::byte[capacity], capacity);
}

void ReadBufferPool::give_back(std::byte* data, std::size_t capacity) {
  int cls = size_class(capacity);
  if (cls >= 0) {
    std::lock_guard lk(m_);
    auto& list = free_[cls];
    if (kept_bytes_ + capacity <= kept_limit) {
      kept_bytes_ += capacity;
      list.push_back(data);
      return;
    }
  }
  delete[] data;
}

std::size_t ReadBufferPool::kept() const {
  std::lock_guard lk(m_);
  std::size_t n = 0;
  for (const auto& list : free_) n += list.size();
  return n;
}

}  // namespace vantrel::smb_addon

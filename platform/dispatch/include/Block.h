// Blocks as C++ closures. A block value is a reference to one heap closure: copying a block
// shares the closure, and two blocks are the same block exactly when they share it, the way
// heap block pointers compare. Converting a lambda makes a new block, as a block literal does.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <type_traits>
#include <utility>

template <class Signature>
class Block;

template <class R, class... Args>
class Block<R(Args...)> {
 public:
  Block() = default;
  Block(std::nullptr_t) {}
  template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Block> &&
                                              std::is_invocable_r_v<R, F&, Args...>>>
  Block(F body) : body_(std::make_shared<const std::function<R(Args...)>>(std::move(body))) {}

  R operator()(Args... args) const { return (*body_)(std::forward<Args>(args)...); }
  explicit operator bool() const { return body_ != nullptr; }
  friend bool operator==(const Block& a, const Block& b) { return a.body_ == b.body_; }

 private:
  std::shared_ptr<const std::function<R(Args...)>> body_;
};

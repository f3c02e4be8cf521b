// A capacity-1 queue: a send never blocks (it fails when a value is already waiting), a receive
// blocks until a value arrives or the deadline passes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "base/clock.hpp"

namespace mk {

template <class T>
class Channel {
 public:
  // False when a value is already waiting; the new one is dropped.
  bool trySend(T v) {
    {
      std::lock_guard lock(mu_);
      if (value_) return false;
      value_.emplace(std::move(v));
    }
    cv_.notify_one();
    return true;
  }
  T receive() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return value_.has_value(); });
    return take();
  }
  template <class Rep, class Period>
  std::optional<T> receiveFor(std::chrono::duration<Rep, Period> d) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, d, [&] { return value_.has_value(); })) return std::nullopt;
    return take();
  }
  // The same, with the deadline measured on clock, so tests drive the wait instead of sitting it
  // out.
  std::optional<T> receiveFor(Clock& clock, Nanos d) {
    std::unique_lock lock(mu_);
    if (!clock.waitFor(cv_, lock, d, [&] { return value_.has_value(); })) return std::nullopt;
    return take();
  }
  std::optional<T> tryReceive() {
    std::lock_guard lock(mu_);
    if (!value_) return std::nullopt;
    return take();
  }

 private:
  T take() {
    T v = std::move(*value_);
    value_.reset();
    return v;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> value_;
};

}  // namespace mk

// A one-shot event: unsignalled when made, signalled once, and then every waiter, present or
// later, goes on at once.
#pragma once

#include <condition_variable>
#include <mutex>

#include "base/clock.hpp"

namespace mk {

class Event {
 public:
  void signal() {
    {
      std::lock_guard lock(mu_);
      signalled_ = true;
    }
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return signalled_; });
  }
  // Waits until signalled or until d has passed on clock; true when signalled.
  bool waitFor(Clock& clock, Nanos d) {
    std::unique_lock lock(mu_);
    return clock.waitFor(cv_, lock, d, [&] { return signalled_; });
  }
  bool signalled() const {
    std::lock_guard lock(mu_);
    return signalled_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool signalled_ = false;
};

}  // namespace mk

// A clock that tests drive: sleeps advance time at once and are recorded; so do waits that
// nothing ends early.
#pragma once

#include <mutex>
#include <vector>

#include "base/clock.hpp"

namespace mk::test {

class FakeClock final : public Clock {
 public:
  Nanos now() const override {
    std::lock_guard lock(mu_);
    return now_;
  }
  void sleep(Nanos d) override {
    std::lock_guard lock(mu_);
    sleeps_.push_back(d);
    now_ += d;
  }
  // A wait whose condition already holds ends at once; any other lasts its whole length at once,
  // since nobody else can make the condition true while the caller holds the lock.
  bool waitFor(std::condition_variable&, std::unique_lock<std::mutex>&, Nanos d,
               const std::function<bool()>& ready) override {
    if (ready()) return true;
    std::lock_guard lock(mu_);
    if (d <= Nanos(0)) return false;  // only a look
    waits_.push_back(d);
    now_ += d;
    return false;
  }
  void advance(Nanos d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Nanos> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }
  // The lengths of the waits that ran out.
  std::vector<Nanos> waits() const {
    std::lock_guard lock(mu_);
    return waits_;
  }

 private:
  mutable std::mutex mu_;
  Nanos now_{std::chrono::hours(1)};
  std::vector<Nanos> sleeps_;
  std::vector<Nanos> waits_;
};

}  // namespace mk::test

// A clock that tests drive: sleeps advance both times at once and are recorded; so do waits that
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
  std::chrono::system_clock::time_point wallNow() const override {
    std::lock_guard lock(mu_);
    return wallStart_ + std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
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
  // Sets the calendar time that corresponds to the current monotonic time.
  void setWall(std::chrono::system_clock::time_point t) {
    std::lock_guard lock(mu_);
    wallStart_ = t - std::chrono::duration_cast<std::chrono::system_clock::duration>(now_);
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
  std::chrono::system_clock::time_point wallStart_{
      std::chrono::sys_days{std::chrono::year{2026} / std::chrono::December / 1}};
  std::vector<Nanos> sleeps_;
  std::vector<Nanos> waits_;
};

}  // namespace mk::test

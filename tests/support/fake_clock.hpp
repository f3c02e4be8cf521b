// A clock that tests drive: sleeps advance time at once and are recorded.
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
  void advance(Nanos d) {
    std::lock_guard lock(mu_);
    now_ += d;
  }
  std::vector<Nanos> sleeps() const {
    std::lock_guard lock(mu_);
    return sleeps_;
  }

 private:
  mutable std::mutex mu_;
  Nanos now_{std::chrono::hours(1)};
  std::vector<Nanos> sleeps_;
};

}  // namespace mk::test

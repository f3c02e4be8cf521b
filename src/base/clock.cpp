/*
 * Binds the Clock interface to real time: steady-clock time since its epoch as Nanos, the system
 * calendar time and a thread sleep; the default waitFor waits in real time.
 */
#include "base/clock.hpp"

#include <thread>

namespace mk {

namespace {
class SystemClock final : public Clock {
 public:
  Nanos now() const override {
    return std::chrono::duration_cast<Nanos>(std::chrono::steady_clock::now().time_since_epoch());
  }
  std::chrono::system_clock::time_point wallNow() const override {
    return std::chrono::system_clock::now();
  }
  void sleep(Nanos d) override { std::this_thread::sleep_for(d); }
};
}  // namespace

bool Clock::waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos d,
                    const std::function<bool()>& ready) {
  // The predicate form rechecks ready after every wakeup, so a spurious one cannot end the wait
  // early.
  return cv.wait_for(lock, d, ready);
}

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

}  // namespace mk

// Time as the engine sees it: a monotonic now, the wall clock and a sleep, behind an interface so
// tests can drive time instead of waiting for it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>

namespace mk {

using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic time, for intervals and throttling.
  virtual Nanos now() const = 0;
  // Calendar time, for comparing with file times.
  virtual std::chrono::system_clock::time_point wallNow() const = 0;
  virtual void sleep(Nanos d) = 0;
  // Waits on cv, with lock held by the caller, until ready() holds or d has passed on this clock;
  // answers ready(). Whoever makes ready() true notifies cv. By default the wait is real time.
  virtual bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos d,
                       const std::function<bool()>& ready);
};

// The real clock: steady time, the system's calendar time and a real sleep.
Clock& systemClock();

}  // namespace mk

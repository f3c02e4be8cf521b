// Time as the engine sees it: a monotonic now and a sleep, behind an interface so tests can
// drive time instead of waiting for it.
#pragma once

#include <chrono>
#include <cstdint>

namespace mk {

using Nanos = std::chrono::nanoseconds;

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Nanos now() const = 0;
  virtual void sleep(Nanos d) = 0;
};

// The real clock: steady time and a real sleep.
Clock& systemClock();

}  // namespace mk

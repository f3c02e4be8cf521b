// The progress line of long work: bytes cut (read and digested) and written, and the rate.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <ostream>
#include <string>

#include "base/clock.hpp"

namespace mk::release {

class Progress {
 public:
  // out is the terminal to redraw the line on; null keeps the counts without showing them. The
  // line is redrawn at most once per every.
  Progress(std::ostream* out, Clock& clock, Nanos every = std::chrono::milliseconds(250));

  // Starts the count over with the total bytes to cut.
  void begin(std::int64_t total);
  // Any thread. Redraws the line when it is due.
  void addCut(std::int64_t n);
  std::atomic<std::int64_t>& written() { return written_; }
  // Any thread: redraws the line when it is due.
  void poll();
  // Clears the line so the summary starts on a clean one.
  void end();

  // The current line, e.g. "cut 1.5 MB of 3.0 MB, 1.0 MB written, 750 KB/s".
  std::string line() const;

 private:
  std::ostream* out_;
  Clock& clock_;
  const Nanos every_;

  std::atomic<std::int64_t> total_{0};
  std::atomic<std::int64_t> cut_{0};
  std::atomic<std::int64_t> written_{0};
  std::atomic<std::int64_t> startNs_{0};

  std::mutex mu_;
  // Guarded by mu_.
  Nanos lastDraw_{0};
  std::size_t lastWidth_ = 0;
  bool drawn_ = false;
};

}  // namespace mk::release

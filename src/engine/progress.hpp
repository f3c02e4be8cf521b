// Progress accounting for downloads and the pause switch the window's player controls.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/clock.hpp"
#include "base/event.hpp"
#include "base/io.hpp"

namespace mk {

class UpdateSink;

// The pause switch. Shared between the UI thread (set) and the downloading task (paused, wait).
// A null pauser* is a valid switch that is never on; use the free functions for that case.
class Pauser {
 public:
  void set(bool on);
  bool paused() const;
  // Blocks while paused. The release event is taken under the lock, so a set(false) after it
  // always releases this waiter even if another pause begins before it blocks.
  void wait();
  // True while paused, read without the lock: what ends the run's requests in flight.
  const std::atomic<bool>* flag() const { return &flag_; }

 private:
  mutable std::mutex mu_;
  bool on_ = false;                 // guarded by mu_
  std::atomic<bool> flag_ = false;  // on_, written under mu_
  std::shared_ptr<Event> resume_;   // guarded by mu_; the current pause's release
};

bool paused(const Pauser* p);
void waitWhilePaused(Pauser* p);
// What ends a request in flight when p is switched on; null for a switch that never is.
const std::atomic<bool>* pauseFlag(const Pauser* p);

// Bytes done against bytes planned for one update run (or one self-update), reported to the
// ui at most every 500 ms except for forced reports. Used by one task only.
class Progress {
 public:
  Progress(UpdateSink* sink, Pauser* pause, std::int64_t total, Clock& clock);

  // The file in hand has count bytes; reports at once.
  void set(std::int64_t count);
  // count more bytes of the file in hand; reports unless throttled.
  void add(std::int64_t count);
  // The file in hand is complete with count bytes; no report of its own.
  void finish(std::int64_t count);
  // Takes back bytes of a failed attempt from the file in hand, without a report.
  void takeBack(std::int64_t count);
  // The run needs count bytes more than it planned: a delta that failed brings its chunk whole.
  void grow(std::int64_t count) { total_ += count; }
  // From now on every change of got() is also stored into live, which another thread may read:
  // how the run's loop shows the bytes of a connection fetching ahead.
  void mirrorInto(std::atomic<std::int64_t>* live) { live_ = live; }
  // The last report of a run.
  void done() { print(true); }
  void print(bool force);
  // While paused: report the position with speed 0, block until resumed, restart the speed
  // window.
  void hold();

  Pauser* pause() const { return pause_; }
  UpdateSink* sink() const { return ui_; }
  Clock& clock() const { return clock_; }
  std::int64_t got() const { return done0_ + file_; }
  std::int64_t file() const { return file_; }
  std::int64_t total() const { return total_; }

 private:
  std::int64_t total_;
  std::int64_t done0_ = 0;
  std::int64_t file_ = 0;
  std::int64_t base_ = 0;
  Nanos start_;
  std::optional<Nanos> last_;
  UpdateSink* ui_;
  Pauser* pause_;
  Clock& clock_;
  std::atomic<std::int64_t>* live_ = nullptr;
  void mirror() {
    if (live_ != nullptr) live_->store(got(), std::memory_order_relaxed);
  }
};

// Counts every byte read from r into p, and stops with kErrPaused before reading when the pause
// switch is on.
class CountingReader final : public Reader {
 public:
  CountingReader(Reader& r, Progress& p) : r_(r), p_(p) {}
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override;

 private:
  Reader& r_;
  Progress& p_;
};

}  // namespace mk

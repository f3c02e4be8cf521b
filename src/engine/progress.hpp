// Progress accounting for downloads and the pause switch the window's player controls.
#pragma once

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

// The pause switch. Shared between the UI thread (Set) and the downloading task (Paused, wait).
// A null pauser* is a valid switch that is never on; use the free functions for that case.
class Pauser {
 public:
  void set(bool on);
  bool paused() const;
  // Blocks while paused. The release event is taken under the lock, so a Set(false) after it
  // always releases this waiter even if another pause begins before it blocks.
  void wait();

 private:
  mutable std::mutex mu_;
  bool on_ = false;                // guarded by mu_
  std::shared_ptr<Event> resume_;  // guarded by mu_; the current pause's release
};

bool paused(const Pauser* p);
void waitWhilePaused(Pauser* p);

// Bytes done against bytes planned for one update run (or one self-update), reported to the
// ui at most every 500 ms except for forced reports. Used by one task only.
class Progress {
 public:
  Progress(UpdateSink* sink, Pauser* pause, std::int64_t total, Clock& clock);

  // The file in hand has count bytes; reports at once.
  void set(std::string_view name, std::int64_t count);
  // count more bytes of the file in hand; reports unless throttled.
  void add(std::int64_t count);
  // The file in hand is complete with count bytes; no report of its own.
  void finish(std::int64_t count);
  // Takes back bytes of a failed attempt from the file in hand, without a report.
  void takeBack(std::int64_t count) { file_ -= count; }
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
};

// Counts every byte read from r into p, and stops with ErrPaused before reading when the pause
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

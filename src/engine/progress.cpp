/*
 * Pauser keeps the pause switch under a mutex, mirrors it into an atomic flag that requests in
 * flight read without the lock, and gives each pause its own Event to release waiters. Progress
 * adds the bytes of the file in hand to those of finished files, optionally copies the sum into an
 * atomic for another thread, and throttles reports to the sink. CountingReader feeds every byte it
 * reads into Progress and refuses to read while paused.
 */
#include "engine/progress.hpp"

#include "engine/ui.hpp"

namespace mk {

void Pauser::set(bool on) {
  std::lock_guard lock(mu_);
  if (on_ == on) return;
  on_ = on;
  flag_.store(on);
  if (on) {
    // Each pause gets a new Event, so the signal that ended an earlier pause cannot release
    // waiters of this one.
    resume_ = std::make_shared<Event>();
  } else if (resume_) {
    resume_->signal();
  }
}

bool Pauser::paused() const {
  std::lock_guard lock(mu_);
  return on_;
}

void Pauser::wait() {
  std::shared_ptr<Event> resume;
  {
    std::lock_guard lock(mu_);
    if (!on_) return;
    resume = resume_;
  }
  // Blocks outside the lock so that set can take it and signal.
  resume->wait();
}

bool paused(const Pauser* p) { return p != nullptr && p->paused(); }

const std::atomic<bool>* pauseFlag(const Pauser* p) { return p == nullptr ? nullptr : p->flag(); }

void waitWhilePaused(Pauser* p) {
  if (p != nullptr) p->wait();
}

Progress::Progress(UpdateSink* sink, Pauser* pause, std::int64_t total, Clock& clock)
    : total_(total), start_(clock.now()), ui_(sink), pause_(pause), clock_(clock) {}

void Progress::set(std::int64_t count) {
  file_ = count;
  mirror();
  print(true);
}

void Progress::add(std::int64_t count) {
  file_ += count;
  mirror();
  print(false);
}

void Progress::takeBack(std::int64_t count) {
  file_ -= count;
  mirror();
}

void Progress::finish(std::int64_t count) {
  done0_ += count;
  file_ = 0;
  mirror();
}

void Progress::print(bool force) {
  Nanos now = clock_.now();
  // Unforced reports come at least 500 ms apart; the first one always goes out.
  if (!force && last_ && now - *last_ < std::chrono::milliseconds(500)) return;
  last_ = now;
  std::int64_t g = got();
  double elapsed = std::chrono::duration<double>(now - start_).count();
  std::int64_t speed = 0;
  // Bytes since base_ over seconds since start_, left at 0 for the first second: 3,000,000 bytes
  // over 2 s report 1,500,000.
  if (elapsed > 1.0) speed = static_cast<std::int64_t>(static_cast<double>(g - base_) / elapsed);
  if (ui_ != nullptr) ui_->progress(g, total_, speed);
}

void Progress::hold() {
  if (!paused(pause_)) return;
  if (ui_ != nullptr) ui_->progress(got(), total_, 0);
  waitWhilePaused(pause_);
  // Restarting the window after the pause keeps paused time from dragging the speed down.
  start_ = clock_.now();
  base_ = got();
  print(true);
}

std::size_t CountingReader::read(std::span<std::uint8_t> buf, Error& err) {
  // Checked before each read, so a pause ends the transfer at its next read with kErrPaused,
  // counting nothing.
  if (paused(p_.pause())) {
    err = kErrPaused;
    return 0;
  }
  std::size_t n = r_.read(buf, err);
  p_.add(static_cast<std::int64_t>(n));
  return n;
}

}  // namespace mk

/*
 * Keeps atomic byte counters that worker threads update, and redraws a single terminal line with
 * carriage returns no more often than the given interval. begin starts a count, addCut and poll
 * may redraw, and end erases the line.
 */
#include "release/progress.hpp"

#include <fmt/format.h>

#include "base/text.hpp"

namespace mk::release {

Progress::Progress(std::ostream* out, Clock& clock, Nanos every)
    : out_(out), clock_(clock), every_(every) {}

void Progress::begin(std::int64_t total) {
  total_ = total;
  cut_ = 0;
  written_ = 0;
  startNs_ = clock_.now().count();
  std::lock_guard lock(mu_);
  // Setting lastDraw_ to now makes the first redraw wait a full interval after begin.
  lastDraw_ = clock_.now();
}

void Progress::addCut(std::int64_t n) {
  cut_ += n;
  poll();
}

std::string Progress::line() const {
  std::int64_t cut = cut_;
  // The rate is bytes cut divided by the seconds since begin: 1.5 MB in 2 s gives 750 KB/s.
  double seconds = static_cast<double>(clock_.now().count() - startNs_) / 1e9;
  std::string rate =
      seconds > 0 ? human(static_cast<std::int64_t>(static_cast<double>(cut) / seconds)) : human(0);
  return fmt::format("cut {} of {}, {} written, {}/s", human(cut), human(total_), human(written_),
                     rate);
}

void Progress::poll() {
  if (out_ == nullptr) return;
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread is drawing right now
  Nanos now = clock_.now();
  if (now - lastDraw_ < every_) return;
  lastDraw_ = now;
  std::string text = line();
  std::size_t width = text.size();
  // Spaces cover what remains of a longer previous line: a 38-character line after a 40-character
  // one gets 2 spaces.
  if (width < lastWidth_) text.append(lastWidth_ - width, ' ');
  lastWidth_ = width;
  *out_ << '\r' << text << std::flush;
  drawn_ = true;
}

void Progress::end() {
  if (out_ == nullptr) return;
  std::lock_guard lock(mu_);
  // The line is overwritten with spaces and the cursor returned to column 0, so the next output
  // starts on a clean line.
  if (drawn_) *out_ << '\r' << std::string(lastWidth_, ' ') << '\r' << std::flush;
  drawn_ = false;
  lastWidth_ = 0;
}

}  // namespace mk::release

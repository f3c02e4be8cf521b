#include "window/view_model.hpp"

#include <algorithm>
#include <string>

namespace mk {

void ViewModel::change(const std::function<void(WindowState&)>& change) {
  std::lock_guard lock(mu_);
  change(st_);
  dirty_ = true;
}

void ViewModel::set(const std::function<void(ViewState&)>& change) {
  std::lock_guard lock(mu_);
  change(st_.view);
  dirty_ = true;
}

ViewState ViewModel::ready() const {
  std::lock_guard lock(mu_);
  return st_.view;
}

WindowState ViewModel::state() const {
  std::lock_guard lock(mu_);
  return st_;
}

bool ViewModel::flush() {
  std::string json;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return false;
    dirty_ = false;
    json = encodeViewState(st_.view);
    number = ++published_;
  }
  // The guard keeps an evaluation harmless while the page is still loading; the page then asks
  // for the state itself.
  std::string script = "window.app && app.set(" + json + ")";
  // Two threads may publish at once (the flusher, and the password exchange) and queue in the
  // other order: the older state must not replace the newer on the page.
  ui_.post([this, number, script = std::move(script)](Shell& shell) {
    if (number < shown_) return;
    shown_ = number;
    shell.evaluate(script);
  });
  return true;
}

void ViewModel::flusher(Clock& clock) {
  Nanos next = clock.now() + kFlushPeriod;
  for (;;) {
    if (Nanos now = clock.now(); next > now) clock.sleep(next - now);
    flush();
    // Ticks that fell due while this one was handled are dropped, except one, handled at once.
    next = std::max<Nanos>(next + kFlushPeriod, clock.now());
  }
}

}  // namespace mk

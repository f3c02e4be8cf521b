// What the window shows and knows, under one lock: the view state the page draws, the installed
// release and whether a game start or watch is under way. Every decision that reads one of them
// and writes what the page shows is made inside one change(), so a PLAY press and the end of an
// update run cannot interleave. The flusher and the password exchange publish it to the page.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "base/clock.hpp"
#include "manifest/manifest.hpp"
#include "window/ui_queue.hpp"
#include "window/view_state.hpp"

namespace mk {

// The state reaches the page at most this often.
inline constexpr std::chrono::milliseconds kFlushPeriod{120};

struct WindowState {
  ViewState view;                                     // what the page shows
  std::shared_ptr<const manifest::Manifest> release;  // the installed release, or null
  bool playing = false;  // a game start or watch is under way; the game start owns the phase
};

class ViewModel {
 public:
  // ui must outlive the model. The page has not been sent initial yet.
  explicit ViewModel(UiQueue& ui, ViewState initial = {}) : ui_(ui) {
    st_.view = std::move(initial);
  }

  // Any thread. change runs under the lock: it must not block or call back into the window.
  void change(const std::function<void(WindowState&)>& change);
  // The same for the view state alone.
  void set(const std::function<void(ViewState&)>& change);
  // Copies as they are now. Any thread.
  ViewState ready() const;
  WindowState state() const;

  // Publishes the view state to the page when it changed since the last publication; true if it
  // did. Any thread; of two publications the page never takes the older after the newer.
  bool flush();
  // Publishes every kFlushPeriod on clock; never returns.
  [[noreturn]] void flusher(Clock& clock);

 private:
  UiQueue& ui_;  // constant after construction

  mutable std::mutex mu_;
  WindowState st_;               // guarded by mu_
  bool dirty_ = false;           // guarded by mu_
  std::uint64_t published_ = 0;  // guarded by mu_; publications made

  // UI thread only: the newest publication the page has taken.
  std::uint64_t shown_ = 0;
};

}  // namespace mk

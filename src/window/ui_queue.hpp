// The way other threads reach the window: functions queued onto the UI thread while a shell is
// attached, dropped otherwise. Made once and kept for the life of the process, so a worker, a game
// watcher or the instance lock's "show" request can post at any time, also after the window is
// gone.
#pragma once

#include <functional>
#include <mutex>

#include "window/shell.hpp"

namespace mk {

class UiQueue {
 public:
  // UI thread. From now on posted functions reach shell.
  void attach(Shell& shell);
  // UI thread, before the shell is destroyed. Functions posted afterwards are dropped; those
  // already queued are the shell's to drop with its loop.
  void detach();

  // Any thread. fn runs on the UI thread with the shell, or not at all.
  void post(std::function<void(Shell&)> fn);

 private:
  std::mutex mu_;
  Shell* shell_ = nullptr;  // guarded by mu_
};

}  // namespace mk

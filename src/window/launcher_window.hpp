// The window front end, made of parts with one concern each: the view model (what the page shows
// and the window knows, under its one lock), the game starter, the engine's sink in window mode
// with the password exchange, the page's controls, and the worker (scheduler.hpp), which runs on
// its own task and reaches the others only through their interfaces. runWindow makes one and
// keeps it until the process ends; the UI thread, the flusher, the worker and the game tasks all
// use it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "base/event.hpp"
#include "engine/progress.hpp"
#include "engine/ui.hpp"
#include "manifest/manifest.hpp"
#include "window/engine_link.hpp"
#include "window/game_starter.hpp"
#include "window/ui_queue.hpp"
#include "window/view_model.hpp"

namespace mk {

// What "Not now" in the password dialog sends: one NUL character, which no typed password is.
inline constexpr std::string_view kCancelAnswer{"\0", 1};
// The project web site that the page's site button opens.
inline constexpr std::string_view kSiteAddress = "https://" MK_DEFAULT_HOST "/";

class LauncherWindow final : public UpdateSink {
 public:
  using TaskStarter = GameStarter::TaskStarter;
  using ProcessWalk = GameStarter::ProcessWalk;

  // seen: the version whose notes the player had seen when the window opened. The state starts
  // with the two options as the settings hold them. engine, ui and pause must outlive the record.
  LauncherWindow(EngineLink& engine, UiQueue& ui, Pauser& pause, std::string seen,
                 TaskStarter startTask = GameStarter::detachedTask, ProcessWalk walk = anyProcess);

  ViewModel& view() { return view_; }
  GameStarter& game() { return game_; }

  // Publishes the view every kFlushPeriod; never returns.
  [[noreturn]] void flusher();
  // The worker (scheduler.cpp): runs update runs for as long as the window lives.
  void worker();

  // Wakes the worker; a signal already waiting absorbs this one. Never blocks.
  void kick();
  // The page's password answer; one already waiting keeps its place and this one is dropped.
  void answer(std::string text);
  // Waits up to d on the engine's clock for a signal from kick(); true when one came.
  bool waitForWake(Nanos d);
  // The page has asked for its state: its script runs, so it has loaded. Never blocks.
  void pageUp() { pageUp_.signal(); }
  // Waits up to d on the engine's clock for pageUp(); true when the page is up.
  bool waitForPage(Nanos d) { return pageUp_.waitFor(engine_.clock(), d); }

  // UpdateSink, called by the engine on the worker's task.
  std::pair<std::string, bool> askPassword(bool wrong) override;
  void detail(std::string_view text) override;
  void installing() override;
  void latest(std::shared_ptr<const manifest::Manifest> m) override;
  void progress(std::int64_t got, std::int64_t total, std::int64_t speed) override;
  void status(std::string_view text) override;

  // The page's controls, on the UI thread. option takes exactly "autoPlay" or "keepOpen".
  void option(std::string_view name, bool value);
  void pauseDownload(bool on);
  // "site" or "folder"; anything else does nothing.
  void open(std::string_view what);

 private:
  // Constant after construction.
  EngineLink& engine_;
  UiQueue& ui_;
  Pauser& pause_;
  const std::string seen_;

  Channel<std::string> pw_;  // password answers, capacity 1
  Channel<bool> wake_;       // wake signals, capacity 1
  Event pageUp_;             // signalled at the page's first launcherReady

  ViewModel view_;    // locks for itself
  GameStarter game_;  // keeps its state in view_
};

}  // namespace mk

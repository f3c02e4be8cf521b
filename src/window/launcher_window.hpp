// The window front end's one record: the view state the page shows, the engine's sink in window
// mode, the password exchange with the page, the game start, and the actions behind the page's
// controls. runWindow makes one and keeps it until the process ends; the UI thread, the flusher,
// the worker and the game tasks all use it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/channel.hpp"
#include "base/clock.hpp"
#include "engine/progress.hpp"
#include "engine/ui.hpp"
#include "manifest/manifest.hpp"
#include "window/engine_link.hpp"
#include "window/processes.hpp"
#include "window/ui_queue.hpp"
#include "window/view_state.hpp"

namespace mk {

// What "Not now" in the password dialog sends: one NUL character, which no typed password is.
inline constexpr std::string_view kCancelAnswer{"\0", 1};
// The state reaches the page at most this often.
inline constexpr std::chrono::milliseconds kFlushPeriod{120};
// play checks this many more times, a second apart, for an earlier game to close.
inline constexpr int kGameCloseChecks = 60;
// The project web site that the page's site button opens.
inline constexpr std::string_view kSiteAddress = "https://" MK_DEFAULT_HOST "/";

class LauncherWindow final : public UpdateSink {
 public:
  // Runs fn as a task of its own.
  using TaskStarter = std::function<void(std::function<void()> fn)>;
  // Walks the running processes as anyProcess does.
  using ProcessWalk = std::function<bool(const std::function<bool(const ProcessEntry&)>&)>;

  // seen: the version whose notes the player had seen when the window opened. The state starts
  // with the two options as the settings hold them. engine, ui and pause must outlive the record.
  LauncherWindow(EngineLink& engine, UiQueue& ui, Pauser& pause, std::string seen,
                 TaskStarter startTask = detachedTask, ProcessWalk walk = anyProcess);

  static void detachedTask(std::function<void()> fn);

  // The view state. change must not block or call back into the window.
  void set(const std::function<void(ViewState&)>& change);
  // A copy of the state as it is now.
  ViewState ready() const;
  // Publishes the state to the page when it changed since the last publication; true if it did.
  // Any thread; of two publications the page never takes the older after the newer.
  bool flush();
  // Publishes every kFlushPeriod; never returns.
  [[noreturn]] void flusher();

  // Wakes the worker; a signal already waiting absorbs this one. Never blocks.
  void kick();
  // The page's password answer; one already waiting keeps its place and this one is dropped.
  void answer(std::string text);
  // Waits up to d on the engine's clock for a signal from kick(); true when one came.
  bool waitForWake(Nanos d);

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

  // Starts play() as a task of its own.
  void startPlay();
  // Starts the installed release's game unless one is being started or watched: waits up to a
  // minute for an earlier game from the folder to close, then minimises the window and watches the
  // game (keep-open), or closes the window.
  void play();
  // A game start or watch is under way, or a game from the folder runs.
  bool gameRunning();
  // A process other than a launcher runs from the game folder.
  bool gameOpen();
  // The game's executable in the game folder.
  std::filesystem::path exe(const manifest::Manifest& m) const;

  // The worker (scheduler.cpp): runs update runs for as long as the window lives.
  void worker();

 private:
  friend class Scheduler;

  void gameEnded();

  // Constant after construction.
  EngineLink& engine_;
  UiQueue& ui_;
  Pauser& pause_;
  const std::string seen_;
  const TaskStarter startTask_;
  const ProcessWalk walk_;

  Channel<std::string> pw_;  // password answers, capacity 1
  Channel<bool> wake_;       // wake signals, capacity 1

  mutable std::mutex mu_;
  ViewState st_;                                       // guarded by mu_
  bool dirty_ = false;                                 // guarded by mu_
  std::shared_ptr<const manifest::Manifest> current_;  // guarded by mu_; the installed release
  bool playing_ = false;                               // guarded by mu_
  std::uint64_t published_ = 0;                        // guarded by mu_; publications made

  // UI thread only: the newest publication the page has taken.
  std::uint64_t shown_ = 0;
};

// The game-detection rule for one process: never this launcher or any launcher; a process that
// could not be opened counts when its name begins with stem (which may then be anywhere); one whose
// path could be read counts when that path lies in the folder of prefix.
bool countsAsGame(const ProcessEntry& p, int selfPid, std::string_view prefix,
                  std::string_view stem);
// The game folder cleaned, lower-cased, with one separator at its end.
std::string gameFolderPrefix(const std::filesystem::path& game);
// The last element of a manifest's exe without its extension, lower-cased.
std::string exeStem(std::string_view exe);

}  // namespace mk

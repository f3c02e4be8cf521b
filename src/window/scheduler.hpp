// The worker of the window: update runs one after another for as long as the window is open,
// each outcome shown with the player's texts and followed by its wait; while the game runs only a
// look at the server now and then; the game started after an update when asked.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <string>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"
#include "window/engine_link.hpp"
#include "window/game_starter.hpp"
#include "window/ui_queue.hpp"
#include "window/view_model.hpp"

namespace mk {

// Left by whoever wants the game started after the next successful update (the game, when it
// opens the launcher to update). Never written by the launcher.
inline constexpr char kPlayAfterUpdateMarker[] = ".play-after-update";
// A marker older than this is ignored.
inline constexpr std::chrono::minutes kMarkerFreshFor{10};
// Between timed re-checks, and between looks at the server while the game runs.
inline constexpr std::chrono::minutes kRecheckEvery{10};
// While the game runs the worker looks this often whether it still does.
inline constexpr std::chrono::seconds kGamePoll{5};
// A refused password is not tried again by itself before this.
inline constexpr std::chrono::hours kPasswordRetry{24};
// A file held open by the game is tried again this often.
inline constexpr std::chrono::seconds kLockedRetry{5};
// Every wait after an update run grows by a random share of itself, up to 1/kJitterShare, drawn
// anew each time: launchers started together (a patch day, a login wave) drift apart instead of
// asking the server on the same grid for ever.
inline constexpr int kJitterShare = 10;

// wait grown by draw (0 to 1) times its jitter share.
Nanos withJitter(Nanos wait, double draw);

// Runs on the worker's task alone; what it shares with other threads it reaches through the
// view model, the game starter and the pause switch, each of which locks for itself.
class Scheduler {
 public:
  // Waits up to d for a wake signal; true when one came.
  using WakeWait = std::function<bool(Nanos d)>;

  // seen: the version whose notes the player had seen when the window opened. Every reference
  // must outlive the scheduler.
  Scheduler(EngineLink& engine, UiQueue& ui, ViewModel& view, GameStarter& game, Pauser& pause,
            std::string seen, WakeWait waitForWake);

  // The whole worker: start(), then turns and their waits. Returns only after the launcher
  // replaced itself.
  void run();

  // Before the first turn: the installed release into the view, and whether a game that opened
  // the launcher is still closing.
  void start();
  // One turn: a look while the game runs, else an update run. Whether a game start is under way
  // and the phase the page shows are decided in one step, so a PLAY press never meets an update
  // that has already begun. The wait before the next turn, or nothing when the launcher
  // replaced itself and the window is closing.
  std::optional<Nanos> turn();
  // A signal on wake ended the wait: the next turn starts afresh.
  void woken();

  // Whether a fresh play-after-update marker was there; it is removed in any case.
  bool takeMarker();
  // Asks the server for its release while the game runs, and shows what it found.
  void lookOnly();
  // Shows the ready state after a successful run that installed m. A game start under way keeps
  // the phase, the status and PLAY it set.
  void readyWith(std::shared_ptr<const manifest::Manifest> m);
  // Shows a failed run (unless a game start is under way); the wait before the next. failures:
  // failed runs before this one.
  Nanos failed(const Error& err, std::size_t failures);
  // Ends a pause the player left on.
  void unpause();

 private:
  // Constant after construction.
  EngineLink& engine_;
  UiQueue& ui_;
  ViewModel& view_;
  GameStarter& game_;
  Pauser& pause_;
  const std::string seen_;
  const WakeWait waitForWake_;

  // The worker's own.
  bool playAfterUpdate_ = false;
  bool checkedBefore_ = false;
  std::size_t failures_ = 0;
  std::optional<Nanos> lastLook_;                   // on the engine's clock; none: long ago
  std::mt19937_64 jitter_{std::random_device{}()};  // seeded apart in every launcher
};

// "5 seconds", "a minute", "2 minutes".
std::string wordsFor(Nanos d);

}  // namespace mk

/*
 * Drives the window's worker. run calls start once, then loops on turn, sleeping the wait turn
 * returns through the wake callback, and calls woken when a signal cuts that sleep short. While
 * the game runs, a turn looks at the server at most once per kRecheckEvery. Otherwise it runs an
 * update, whose outcome readyWith or failed shows and turns into the next wait. checkedBefore_,
 * failures_, lastLook_ and playAfterUpdate_ carry over from turn to turn.
 */
#include "window/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/notes.hpp"
#include "engine/update.hpp"
#include "platform/file.hpp"
#include "platform/logger.hpp"
#include "window/launcher_window.hpp"

namespace mk {

// Whole units are truncated, so 30 s gives "30 seconds" and 150 s gives "2 minutes".
std::string wordsFor(Nanos d) {
  using std::chrono::duration_cast;
  if (d < std::chrono::minutes(1)) {
    return fmt::format("{} seconds", duration_cast<std::chrono::seconds>(d).count());
  }
  if (d == std::chrono::minutes(1)) return "a minute";
  return fmt::format("{} minutes", duration_cast<std::chrono::minutes>(d).count());
}

Nanos withJitter(Nanos wait, double draw) {
  // The draw is clamped, so the growth is at most wait/kJitterShare. For example, 10 minutes with
  // a draw of 0.5 grows by 10 min × 0.5 / 10 = 30 s, giving 10 min 30 s.
  draw = std::clamp(draw, 0.0, 1.0);
  return wait + std::chrono::duration_cast<Nanos>(
                    std::chrono::duration<double, Nanos::period>(wait) * draw / kJitterShare);
}

void LauncherWindow::worker() {
  Scheduler(engine_, ui_, view_, game_, pause_, seen_, [this](Nanos d) {
    return waitForWake(d);
  }).run();
}

Scheduler::Scheduler(EngineLink& engine, UiQueue& ui, ViewModel& view, GameStarter& game,
                     Pauser& pause, std::string seen, WakeWait waitForWake)
    : engine_(engine),
      ui_(ui),
      view_(view),
      game_(game),
      pause_(pause),
      seen_(std::move(seen)),
      waitForWake_(std::move(waitForWake)) {}

void Scheduler::run() {
  start();
  for (;;) {
    std::optional<Nanos> wait = turn();
    if (!wait) return;
    if (waitForWake_(*wait)) woken();
  }
}

void Scheduler::start() {
  // Read once: changing the option while the window stays open affects the next start only.
  playAfterUpdate_ = engine_.options().autoPlay;
  if (auto m = engine_.installed()) {
    std::vector<ReleaseEntry> notes = releases(m.get(), seen_);
    view_.change([&](WindowState& s) {
      s.release = m;
      s.view.installed = m->version;
      s.view.canPlay = true;
      s.view.notes = std::move(notes);
    });
    // A game left open when the window starts is taken as a request to play once the update is
    // done.
    if (game_.gameOpen()) {
      logLine("the game is still closing (opened by /update): will start it after updating");
      playAfterUpdate_ = true;
    }
  }
  checkedBefore_ = false;
  failures_ = 0;
  lastLook_.reset();
}

std::optional<Nanos> Scheduler::turn() {
  Clock& clock = engine_.clock();
  // The check for s.playing happens inside the view's own change, so a PLAY press can't slip in
  // between the decision and the phase shown.
  bool updating = !game_.gameRunning();
  if (updating) {
    // A PLAY press since the look above turns this into a game turn.
    view_.change([&](WindowState& s) {
      if (s.playing) {
        updating = false;
        return;
      }
      s.view.phase = kPhaseChecking;
      // A timed re-check leaves PLAY as it was; a first run or one the player asked for
      // disables it.
      s.view.canPlay = s.view.canPlay && checkedBefore_;
    });
  }
  if (!updating) {
    // An empty lastLook_ (at the first turn or after a wake) looks at once; otherwise the game is
    // polled every kGamePoll and the server is asked only after kRecheckEvery.
    if (!lastLook_ || clock.now() - *lastLook_ >= kRecheckEvery) {
      lastLook_ = clock.now();
      lookOnly();
    }
    return kGamePoll;
  }

  // The marker is taken before the update so it is removed even when the run fails. It only raises
  // playAfterUpdate_ if this launcher was not replaced.
  const bool marker = takeMarker();
  UpdateResult run = engine_.update(checkedBefore_);
  if (run.replaced) {
    logLine("replaced by the new launcher; closing");
    ui_.post([](Shell& shell) { shell.terminate(); });
    return std::nullopt;
  }
  if (marker) playAfterUpdate_ = true;
  // The time is taken after the run, so a long download doesn't shorten the next look's interval.
  const Nanos ranAt = clock.now();

  Nanos wait;
  if (run.err) {
    // The count before this failure is passed in, so the first failure uses the schedule's first
    // entry.
    wait = failed(run.err, failures_);
    ++failures_;
  } else {
    readyWith(run.manifest);
    if (playAfterUpdate_) game_.startPlay();
    playAfterUpdate_ = false;
    failures_ = 0;
    wait = kRecheckEvery;
  }
  checkedBefore_ = true;
  lastLook_ = ranAt;
  return withJitter(wait, std::uniform_real_distribution<double>(0.0, 1.0)(jitter_));
}

void Scheduler::woken() {
  // Makes the next turn behave like a first run: PLAY is disabled while checking, and a running
  // game is looked at immediately.
  checkedBefore_ = false;
  lastLook_.reset();
}

bool Scheduler::takeMarker() {
  const std::filesystem::path path = engine_.gameFolder() / kPlayAfterUpdateMarker;
  auto st = statFile(path);
  if (!st) return false;
  (void)removeFile(path);
  // The marker's time is the file system's, so its age is taken on the wall clock.
  const auto now = std::chrono::duration_cast<Nanos>(engine_.clock().wallNow().time_since_epoch());
  // The file is already gone at this point, so a stale marker is dropped for good. For example,
  // one written 12 minutes ago is past the 10-minute limit and returns false.
  if (now - Nanos(st->modTimeNs) > kMarkerFreshFor) return false;
  logParts("found", kPlayAfterUpdateMarker, ": will start the game after updating");
  return true;
}

void Scheduler::lookOnly() {
  auto m = engine_.fetchManifest();
  if (!m) {
    view_.set([](ViewState& s) {
      s.phase = kPhasePlaying;
      s.canPlay = false;
      s.status = "The game is running";
      s.detail.clear();
    });
    return;
  }
  const manifest::Manifest& server = **m;
  std::vector<ReleaseEntry> notes = releases(&server, seen_);
  view_.set([&](ViewState& s) {
    s.phase = kPhasePlaying;
    s.latest = server.version;
    s.canPlay = false;
    if (server.version == s.installed) {
      s.status = "The game is running";
      s.detail.clear();
    } else {
      s.status = "Version " + server.version + " is out";
      s.detail = "It installs as soon as you close the game.";
      s.notes = std::move(notes);
    }
  });
}

void Scheduler::readyWith(std::shared_ptr<const manifest::Manifest> m) {
  engine_.markSeen(m->version);
  unpause();
  // The notes keep the marks of the version seen when the window opened.
  std::vector<ReleaseEntry> notes = releases(m.get(), seen_);
  view_.change([&](WindowState& w) {
    ViewState& s = w.view;
    // A first install, with an empty installed version, reads "Ready to play" rather than "Updated
    // to".
    const bool changed = !s.installed.empty() && s.installed != m->version;
    w.release = m;
    s.installed = m->version;
    s.latest = m->version;
    s.notes = std::move(notes);
    s.got = s.total = s.speed = 0;
    if (w.playing) return;  // the game start's texts and PLAY stay
    s.phase = kPhaseReady;
    s.canPlay = true;
    s.status = changed ? "Updated to " + m->version : "Ready to play";
    s.detail = "Version " + m->version + " is installed and up to date.";
  });
}

Nanos Scheduler::failed(const Error& err, std::size_t failures) {
  // The index is capped at the schedule's last entry, so any number of failures beyond it keeps
  // repeating the longest wait.
  const Nanos scheduled = kRetrySchedule[std::min(failures, kRetrySchedule.size() - 1)];
  const std::string retry = "Trying again in " + wordsFor(scheduled) + ".";
  std::shared_ptr<const manifest::Manifest> installed = engine_.installed();
  unpause();
  view_.change([&](WindowState& w) {
    ViewState& s = w.view;
    s.got = s.total = s.speed = 0;
    if (w.playing) return;  // the game start's texts and PLAY stay
    s.canPlay = installed != nullptr;
    if (is(err, kErrWrongPassword)) {
      s.phase = kPhaseError;
      s.status = "The download password is needed";
      s.detail = "Press Retry to enter it.";
    } else if (is(err, kErrUnreachable)) {
      s.phase = kPhaseOffline;
      s.status = "Can't reach the update server";
      s.detail = retry;
      if (installed) s.detail += " You can still play version " + installed->version + ".";
    } else if (isLocked(err)) {
      s.phase = kPhaseWaiting;
      s.status = "The game is still open";
      s.detail = "Close it and the update carries on.";
    } else {
      s.phase = kPhaseError;
      s.status = "The update didn't finish";
      s.detail = err.text() + ". " + retry;
    }
  });
  // These two errors use their own waits instead of the schedule. Their texts show no retry time.
  if (is(err, kErrWrongPassword)) return kPasswordRetry;
  if (isLocked(err)) return kLockedRetry;
  return scheduled;
}

void Scheduler::unpause() {
  pause_.set(false);
  view_.set([](ViewState& s) { s.paused = false; });
}

}  // namespace mk

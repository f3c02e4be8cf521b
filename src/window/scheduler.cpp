#include "window/scheduler.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "engine/notes.hpp"
#include "engine/update.hpp"
#include "platform/file.hpp"
#include "platform/logger.hpp"

namespace mk {

std::string wordsFor(Nanos d) {
  using std::chrono::duration_cast;
  if (d < std::chrono::minutes(1)) {
    return fmt::format("{} seconds", duration_cast<std::chrono::seconds>(d).count());
  }
  if (d == std::chrono::minutes(1)) return "a minute";
  return fmt::format("{} minutes", duration_cast<std::chrono::minutes>(d).count());
}

Nanos withJitter(Nanos wait, double draw) {
  draw = std::clamp(draw, 0.0, 1.0);
  return wait + std::chrono::duration_cast<Nanos>(
                    std::chrono::duration<double, Nanos::period>(wait) * draw / kJitterShare);
}

void LauncherWindow::worker() { Scheduler(*this).run(); }

void Scheduler::run() {
  start();
  for (;;) {
    std::optional<Nanos> wait = turn();
    if (!wait) return;
    if (w_.waitForWake(*wait)) woken();
  }
}

void Scheduler::start() {
  // Read once: changing the option while the window stays open affects the next start only.
  playAfterUpdate_ = w_.engine_.options().autoPlay;
  if (auto m = w_.engine_.installed()) {
    {
      std::lock_guard lock(w_.mu_);
      w_.current_ = m;
    }
    std::vector<ReleaseEntry> notes = releases(m.get(), w_.seen_);
    w_.set([&](ViewState& s) {
      s.installed = m->version;
      s.canPlay = true;
      s.notes = std::move(notes);
    });
    if (w_.gameOpen()) {
      logLine("the game is still closing (opened by /update): will start it after updating");
      playAfterUpdate_ = true;
    }
  }
  checkedBefore_ = false;
  failures_ = 0;
  lastLook_.reset();
}

std::optional<Nanos> Scheduler::turn() {
  Clock& clock = w_.engine_.clock();
  if (w_.gameRunning()) {
    if (!lastLook_ || clock.now() - *lastLook_ >= kRecheckEvery) {
      lastLook_ = clock.now();
      lookOnly();
    }
    return kGamePoll;
  }

  const bool marker = takeMarker();
  w_.set([&](ViewState& s) {
    s.phase = kPhaseChecking;
    // A timed re-check leaves PLAY as it was; a first run or one the player asked for disables it.
    s.canPlay = s.canPlay && checkedBefore_;
  });
  UpdateResult run = w_.engine_.update(checkedBefore_);
  if (run.replaced) {
    logLine("replaced by the new launcher; closing");
    w_.ui_.post([](Shell& shell) { shell.terminate(); });
    return std::nullopt;
  }
  if (marker) playAfterUpdate_ = true;
  const Nanos ranAt = clock.now();

  Nanos wait;
  if (run.err) {
    wait = failed(run.err, failures_);
    ++failures_;
  } else {
    readyWith(run.manifest);
    if (playAfterUpdate_) w_.startPlay();
    playAfterUpdate_ = false;
    failures_ = 0;
    wait = kRecheckEvery;
  }
  checkedBefore_ = true;
  lastLook_ = ranAt;
  return withJitter(wait, std::uniform_real_distribution<double>(0.0, 1.0)(jitter_));
}

void Scheduler::woken() {
  checkedBefore_ = false;
  lastLook_.reset();
}

bool Scheduler::takeMarker() {
  const std::filesystem::path path = w_.engine_.gameFolder() / kPlayAfterUpdateMarker;
  auto st = statFile(path);
  if (!st) return false;
  (void)removeFile(path);
  // The marker's time is the file system's, so its age is taken on the wall clock.
  const auto now =
      std::chrono::duration_cast<Nanos>(w_.engine_.clock().wallNow().time_since_epoch());
  if (now - Nanos(st->modTimeNs) > kMarkerFreshFor) return false;
  logParts("found", kPlayAfterUpdateMarker, ": will start the game after updating");
  return true;
}

void Scheduler::lookOnly() {
  auto m = w_.engine_.fetchManifest();
  if (!m) {
    w_.set([](ViewState& s) {
      s.phase = kPhasePlaying;
      s.canPlay = false;
      s.status = "The game is running";
      s.detail.clear();
    });
    return;
  }
  const manifest::Manifest& server = **m;
  std::vector<ReleaseEntry> notes = releases(&server, w_.seen_);
  w_.set([&](ViewState& s) {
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
  w_.engine_.markSeen(m->version);
  unpause();
  bool playing = false;
  {
    std::lock_guard lock(w_.mu_);
    w_.current_ = m;
    playing = w_.playing_;
  }
  // The notes keep the marks of the version seen when the window opened.
  std::vector<ReleaseEntry> notes = releases(m.get(), w_.seen_);
  w_.set([&](ViewState& s) {
    const bool changed = !s.installed.empty() && s.installed != m->version;
    s.installed = m->version;
    s.latest = m->version;
    s.notes = std::move(notes);
    s.got = s.total = s.speed = 0;
    if (playing) {
      s.phase = kPhasePlaying;
      s.canPlay = false;
      s.status = "The game is running";
      s.detail.clear();
    } else {
      s.phase = kPhaseReady;
      s.canPlay = true;
      s.status = changed ? "Updated to " + m->version : "Ready to play";
      s.detail = "Version " + m->version + " is installed and up to date.";
    }
  });
}

Nanos Scheduler::failed(const Error& err, std::size_t failures) {
  const Nanos scheduled = kRetrySchedule[std::min(failures, kRetrySchedule.size() - 1)];
  const std::string retry = "Trying again in " + wordsFor(scheduled) + ".";
  std::shared_ptr<const manifest::Manifest> installed = w_.engine_.installed();
  unpause();
  w_.set([&](ViewState& s) {
    s.got = s.total = s.speed = 0;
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
  if (is(err, kErrWrongPassword)) return kPasswordRetry;
  if (isLocked(err)) return kLockedRetry;
  return scheduled;
}

void Scheduler::unpause() {
  w_.pause_.set(false);
  w_.set([](ViewState& s) { s.paused = false; });
}

}  // namespace mk

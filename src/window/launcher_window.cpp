#include "window/launcher_window.hpp"

#include <algorithm>
#include <thread>

#include "engine/notes.hpp"
#include "platform/logger.hpp"
#include "window/system.hpp"

namespace mk {

LauncherWindow::LauncherWindow(EngineLink& engine, UiQueue& ui, Pauser& pause, std::string seen,
                               TaskStarter startTask, ProcessWalk walk)
    : engine_(engine),
      ui_(ui),
      pause_(pause),
      seen_(std::move(seen)),
      startTask_(std::move(startTask)),
      walk_(std::move(walk)) {
  Options o = engine_.options();
  st_.keepOpen = o.keepOpen;
  st_.autoPlay = o.autoPlay;
}

void LauncherWindow::detachedTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

void LauncherWindow::set(const std::function<void(ViewState&)>& change) {
  std::lock_guard lock(mu_);
  change(st_);
  dirty_ = true;
}

ViewState LauncherWindow::ready() const {
  std::lock_guard lock(mu_);
  return st_;
}

bool LauncherWindow::flush() {
  std::string json;
  std::uint64_t number = 0;
  {
    std::lock_guard lock(mu_);
    if (!dirty_) return false;
    dirty_ = false;
    json = encodeViewState(st_);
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

void LauncherWindow::flusher() {
  Clock& clock = engine_.clock();
  Nanos next = clock.now() + kFlushPeriod;
  for (;;) {
    if (Nanos now = clock.now(); next > now) clock.sleep(next - now);
    flush();
    // Ticks that fell due while this one was handled are dropped, except one, handled at once.
    next = std::max<Nanos>(next + kFlushPeriod, clock.now());
  }
}

void LauncherWindow::kick() { (void)wake_.trySend(true); }

void LauncherWindow::answer(std::string text) { (void)pw_.trySend(std::move(text)); }

bool LauncherWindow::waitForWake(Nanos d) {
  return wake_.receiveFor(engine_.clock(), d).has_value();
}

std::pair<std::string, bool> LauncherWindow::askPassword(bool wrong) {
  // An answer sent while nobody asked belongs to no question. Dropped before the dialog shows, so
  // an answer to this one is never taken for such.
  while (pw_.tryReceive()) {
  }
  set([&](ViewState& s) {
    s.askPassword = true;
    s.wrongPassword = wrong;
  });
  std::string answer = pw_.receive();
  set([](ViewState& s) {
    s.askPassword = false;
    s.wrongPassword = false;
  });
  // Published at once: a refused password is asked for again within milliseconds, and the page
  // empties its field only for a dialog it saw closed, else the next password is typed after the
  // refused one.
  flush();
  const bool ok = answer != kCancelAnswer;
  return {std::move(answer), ok};
}

void LauncherWindow::detail(std::string_view text) {
  logLine("  " + std::string(text));
  set([&](ViewState& s) { s.detail = text; });
}

void LauncherWindow::installing() {
  set([](ViewState& s) { s.canPlay = false; });
}

void LauncherWindow::latest(std::shared_ptr<const manifest::Manifest> m) {
  std::vector<ReleaseEntry> notes = releases(m.get(), seen_);
  set([&](ViewState& s) {
    s.latest = m->version;
    s.notes = std::move(notes);
  });
}

void LauncherWindow::progress(std::int64_t got, std::int64_t total, std::int64_t speed) {
  set([&](ViewState& s) {
    s.got = got;
    s.total = total;
    s.speed = speed;
  });
}

void LauncherWindow::status(std::string_view text) {
  logLine(text);
  set([&](ViewState& s) {
    s.status = text;
    s.detail.clear();
    s.got = s.total = s.speed = 0;
  });
}

void LauncherWindow::option(std::string_view name, bool value) {
  Option which;
  if (name == "autoPlay") {
    which = Option::AutoPlay;
  } else if (name == "keepOpen") {
    which = Option::KeepOpen;
  } else {
    return;
  }
  Options now = engine_.setOption(which, value);
  set([&](ViewState& s) {
    s.keepOpen = now.keepOpen;
    s.autoPlay = now.autoPlay;
  });
}

void LauncherWindow::pauseDownload(bool on) {
  logLine(on ? "download paused" : "download resumed");
  pause_.set(on);
  set([&](ViewState& s) { s.paused = on; });
}

void LauncherWindow::open(std::string_view what) {
  // The player sees whether the browser or the file manager came; there is nothing to add.
  if (what == "site") {
    (void)engine_.startProgram(openAddressCommand(kSiteAddress));
  } else if (what == "folder") {
    (void)engine_.startProgram(openFolderCommand(engine_.baseFolder()));
  }
}

}  // namespace mk

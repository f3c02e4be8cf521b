#include "window/launcher_window.hpp"

#include "engine/notes.hpp"
#include "platform/logger.hpp"
#include "window/system.hpp"

namespace mk {

namespace {
// The state the window opens with: the two options as the settings hold them.
ViewState withOptions(const Options& o) {
  ViewState st;
  st.keepOpen = o.keepOpen;
  st.autoPlay = o.autoPlay;
  return st;
}
}  // namespace

LauncherWindow::LauncherWindow(EngineLink& engine, UiQueue& ui, Pauser& pause, std::string seen,
                               TaskStarter startTask, ProcessWalk walk)
    : engine_(engine),
      ui_(ui),
      pause_(pause),
      seen_(std::move(seen)),
      view_(ui, withOptions(engine.options())),
      game_(
          engine, view_, ui, [this] { kick(); }, std::move(startTask), std::move(walk)) {}

void LauncherWindow::flusher() { view_.flusher(engine_.clock()); }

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
  view_.set([&](ViewState& s) {
    s.askPassword = true;
    s.wrongPassword = wrong;
  });
  std::string answer = pw_.receive();
  view_.set([](ViewState& s) {
    s.askPassword = false;
    s.wrongPassword = false;
  });
  // Published at once: a refused password is asked for again within milliseconds, and the page
  // empties its field only for a dialog it saw closed, else the next password is typed after the
  // refused one.
  view_.flush();
  const bool ok = answer != kCancelAnswer;
  return {std::move(answer), ok};
}

void LauncherWindow::detail(std::string_view text) {
  logLine("  " + std::string(text));
  view_.set([&](ViewState& s) { s.detail = text; });
}

void LauncherWindow::installing() {
  view_.set([](ViewState& s) { s.canPlay = false; });
}

void LauncherWindow::latest(std::shared_ptr<const manifest::Manifest> m) {
  std::vector<ReleaseEntry> notes = releases(m.get(), seen_);
  view_.set([&](ViewState& s) {
    s.latest = m->version;
    s.notes = std::move(notes);
  });
}

void LauncherWindow::progress(std::int64_t got, std::int64_t total, std::int64_t speed) {
  view_.set([&](ViewState& s) {
    s.got = got;
    s.total = total;
    s.speed = speed;
  });
}

void LauncherWindow::status(std::string_view text) {
  logLine(text);
  view_.set([&](ViewState& s) {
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
  view_.set([&](ViewState& s) {
    s.keepOpen = now.keepOpen;
    s.autoPlay = now.autoPlay;
  });
}

void LauncherWindow::pauseDownload(bool on) {
  logLine(on ? "download paused" : "download resumed");
  pause_.set(on);
  view_.set([&](ViewState& s) { s.paused = on; });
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

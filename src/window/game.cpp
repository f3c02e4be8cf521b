// Starting the game from the window and finding out whether one runs.
#include <chrono>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "window/launcher_window.hpp"

namespace mk {

namespace {

// The watcher's half and the game's end meet here: whichever comes second acts, whatever the
// order, so a game that ends at once is not missed and is not reported twice.
class GameWatch {
 public:
  // The game ended; true when the watcher is already there.
  bool ended() {
    std::lock_guard lock(mu_);
    ended_ = true;
    return watching_;
  }
  // The watcher is there; true when the game already ended.
  bool watch() {
    std::lock_guard lock(mu_);
    watching_ = true;
    return ended_;
  }

 private:
  std::mutex mu_;
  bool ended_ = false;     // guarded by mu_
  bool watching_ = false;  // guarded by mu_
};

bool isSeparator(char c) { return c == '/' || c == '\\'; }

}  // namespace

std::string exeStem(std::string_view exe) {
  auto cut = exe.find_last_of("/\\");
  std::string_view name = cut == std::string_view::npos ? exe : exe.substr(cut + 1);
  if (auto dot = name.rfind('.'); dot != std::string_view::npos) name = name.substr(0, dot);
  return lowerText(name);
}

std::string gameFolderPrefix(const std::filesystem::path& game) {
  std::filesystem::path clean = game.lexically_normal();
  clean.make_preferred();
  std::string text = lowerText(pathText(clean));
  while (!text.empty() && isSeparator(text.back())) text.pop_back();
  // The separator at the end keeps a sibling such as Game2 out.
  text += static_cast<char>(std::filesystem::path::preferred_separator);
  return text;
}

bool countsAsGame(const ProcessEntry& p, int selfPid, std::string_view prefix,
                  std::string_view stem) {
  const std::string name = lowerText(p.name);
  if (p.pid == selfPid || name.starts_with("morvanelauncher")) return false;
  switch (p.access) {
    case ProcessEntry::Access::Denied:
      return !stem.empty() && name.starts_with(stem);
    case ProcessEntry::Access::NoImage:
      return false;
    case ProcessEntry::Access::Image:
      return lowerText(p.image).starts_with(prefix);
  }
  return false;
}

std::filesystem::path LauncherWindow::exe(const manifest::Manifest& m) const {
  return joinManifestPath(engine_.gameFolder(), m.exe);
}

bool LauncherWindow::gameOpen() {
  const std::string prefix = gameFolderPrefix(engine_.gameFolder());
  std::string stem;
  {
    std::lock_guard lock(mu_);
    if (current_) stem = exeStem(current_->exe);
  }
  const int self = currentProcessId();
  return walk_([&](const ProcessEntry& p) { return countsAsGame(p, self, prefix, stem); });
}

bool LauncherWindow::gameRunning() {
  bool installed = false;
  {
    std::lock_guard lock(mu_);
    if (playing_) return true;
    installed = current_ != nullptr;
  }
  return installed && gameOpen();
}

void LauncherWindow::startPlay() {
  startTask_([this] { play(); });
}

void LauncherWindow::play() {
  std::shared_ptr<const manifest::Manifest> release;
  {
    std::lock_guard lock(mu_);
    if (!st_.canPlay || playing_ || !current_) return;
    release = current_;
    playing_ = true;
    st_.phase = kPhasePlaying;
    st_.canPlay = false;
    st_.status = "Starting the game";
    st_.detail.clear();
    dirty_ = true;
  }

  Clock& clock = engine_.clock();
  for (int checks = 0; gameOpen(); ++checks) {
    if (checks == 0) {
      logLine("a game from this folder is still open; waiting before starting another");
      set([](ViewState& s) {
        s.status = "Waiting for the game to close";
        s.detail.clear();
      });
    }
    if (checks == kGameCloseChecks) {
      logLine("the game is still open after a minute; not starting another");
      {
        std::lock_guard lock(mu_);
        playing_ = false;
      }
      set([](ViewState& s) {
        s.phase = kPhasePlaying;
        s.canPlay = false;
        s.status = "The game is still open";
        s.detail = "Close it, then press PLAY.";
      });
      kick();
      return;
    }
    clock.sleep(std::chrono::seconds(1));
  }

  auto watch = std::make_shared<GameWatch>();
  const ProcessCommand cmd{exe(*release), release->args, engine_.gameFolder(), true};
  if (Error err = engine_.startGame(cmd, [this, watch] {
        if (watch->ended()) gameEnded();
      })) {
    {
      std::lock_guard lock(mu_);
      playing_ = false;
    }
    set([&](ViewState& s) {
      s.phase = kPhaseError;
      s.canPlay = true;
      s.status = "Couldn't start the game";
      s.detail = err.text();
    });
    return;
  }
  logParts("started", pathText(cmd.program));

  if (engine_.options().keepOpen) {
    set([](ViewState& s) {
      s.status = "The game is running";
      s.detail.clear();
    });
    ui_.post([](Shell& shell) { shell.minimize(); });
    if (watch->watch()) gameEnded();
    return;
  }
  // The player sees the game start before the launcher goes; playing stays true until the end.
  clock.sleep(std::chrono::milliseconds(1500));
  ui_.post([](Shell& shell) { shell.terminate(); });
}

void LauncherWindow::gameEnded() {
  {
    std::lock_guard lock(mu_);
    playing_ = false;
  }
  kick();
}

}  // namespace mk

// Starting the game from the window and finding out whether one runs.
#include <chrono>
#include <thread>

#include "base/text.hpp"
#include "platform/file.hpp"
#include "platform/logger.hpp"
#include "platform/process.hpp"
#include "window/game_starter.hpp"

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
  return foldCase(name);
}

std::string gameFolderPrefix(const std::filesystem::path& game) {
  std::filesystem::path clean = game.lexically_normal();
  clean.make_preferred();
  std::string text = foldCase(pathText(clean));
  while (!text.empty() && isSeparator(text.back())) text.pop_back();
  // The separator at the end keeps a sibling such as Game2 out.
  text += static_cast<char>(std::filesystem::path::preferred_separator);
  return text;
}

bool countsAsGame(const ProcessEntry& p, int selfPid, std::string_view prefix,
                  std::string_view stem) {
  const std::string name = foldCase(p.name);
  if (p.pid == selfPid || name.starts_with("morvanelauncher")) return false;
  switch (p.access) {
    case ProcessEntry::Access::Denied:
      return !stem.empty() && name.starts_with(stem);
    case ProcessEntry::Access::NoImage:
      return false;
    case ProcessEntry::Access::Image:
      return foldCase(p.image).starts_with(prefix);
  }
  return false;
}

GameStarter::GameStarter(EngineLink& engine, ViewModel& view, UiQueue& ui,
                         std::function<void()> wakeWorker, TaskStarter startTask, ProcessWalk walk)
    : engine_(engine),
      view_(view),
      ui_(ui),
      wakeWorker_(std::move(wakeWorker)),
      startTask_(std::move(startTask)),
      walk_(std::move(walk)) {}

void GameStarter::detachedTask(std::function<void()> fn) { std::thread(std::move(fn)).detach(); }

std::filesystem::path GameStarter::exe(const manifest::Manifest& m) const {
  return joinManifestPath(engine_.gameFolder(), m.exe);
}

bool GameStarter::gameOpen() {
  const std::string prefix = gameFolderPrefix(engine_.gameFolder());
  std::string stem;
  if (auto release = view_.state().release) stem = exeStem(release->exe);
  const int self = currentProcessId();
  return walk_([&](const ProcessEntry& p) { return countsAsGame(p, self, prefix, stem); });
}

bool GameStarter::gameRunning() {
  WindowState now = view_.state();
  if (now.playing) return true;
  return now.release != nullptr && gameOpen();
}

void GameStarter::startPlay() {
  startTask_([this] { play(); });
}

void GameStarter::play() {
  std::shared_ptr<const manifest::Manifest> release;
  view_.change([&](WindowState& s) {
    if (!s.view.canPlay || s.playing || !s.release) return;
    release = s.release;
    s.playing = true;
    s.view.phase = kPhasePlaying;
    s.view.canPlay = false;
    s.view.status = "Starting the game";
    s.view.detail.clear();
  });
  if (!release) return;

  Clock& clock = engine_.clock();
  for (int checks = 0; gameOpen(); ++checks) {
    if (checks == 0) {
      logLine("a game from this folder is still open; waiting before starting another");
      view_.set([](ViewState& s) {
        s.status = "Waiting for the game to close";
        s.detail.clear();
      });
    }
    if (checks == kGameCloseChecks) {
      logLine("the game is still open after a minute; not starting another");
      view_.change([](WindowState& s) {
        s.playing = false;
        s.view.phase = kPhasePlaying;
        s.view.canPlay = false;
        s.view.status = "The game is still open";
        s.view.detail = "Close it, then press PLAY.";
      });
      wakeWorker_();
      return;
    }
    clock.sleep(std::chrono::seconds(1));
  }

  auto watch = std::make_shared<GameWatch>();
  const ProcessCommand cmd{exe(*release), release->args, engine_.gameFolder(), true};
  if (Error err = engine_.startGame(cmd, [this, watch] {
        if (watch->ended()) gameEnded();
      })) {
    view_.change([&](WindowState& s) {
      s.playing = false;
      s.view.phase = kPhaseError;
      s.view.canPlay = true;
      s.view.status = "Couldn't start the game";
      s.view.detail = err.text();
    });
    return;
  }
  logParts("started", pathText(cmd.program));

  if (engine_.options().keepOpen) {
    view_.set([](ViewState& s) {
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

void GameStarter::gameEnded() {
  view_.change([](WindowState& s) { s.playing = false; });
  wakeWorker_();
}

}  // namespace mk

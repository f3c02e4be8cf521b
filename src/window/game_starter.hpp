// Starting the game from the window and finding out whether one runs. Its one piece of shared
// state, whether a start or watch is under way, lives in the view model beside what the page
// shows, so a start and the worker's decisions see each other whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "manifest/manifest.hpp"
#include "window/engine_link.hpp"
#include "window/processes.hpp"
#include "window/ui_queue.hpp"
#include "window/view_model.hpp"

namespace mk {

// play checks this many more times, a second apart, for an earlier game to close.
inline constexpr int kGameCloseChecks = 60;

class GameStarter {
 public:
  // Runs fn as a task of its own.
  using TaskStarter = std::function<void(std::function<void()> fn)>;
  // Walks the running processes as anyProcess does.
  using ProcessWalk = std::function<bool(const std::function<bool(const ProcessEntry&)>&)>;

  // wakeWorker tells the worker to look again (a game ended, or stayed open). engine, view and ui
  // must outlive the starter.
  GameStarter(EngineLink& engine, ViewModel& view, UiQueue& ui, std::function<void()> wakeWorker,
              TaskStarter startTask = detachedTask, ProcessWalk walk = anyProcess);

  static void detachedTask(std::function<void()> fn);

  // Starts play() as a task of its own.
  void startPlay();
  // Starts the installed release's game unless one is being started or watched or PLAY is off:
  // waits up to a minute for an earlier game from the folder to close, then minimises the window
  // and watches the game (keep-open), or closes the window.
  void play();
  // A game start or watch is under way, or a game from the folder runs.
  bool gameRunning();
  // A process other than a launcher runs from the game folder.
  bool gameOpen();
  // The game's executable in the game folder.
  std::filesystem::path exe(const manifest::Manifest& m) const;

 private:
  void gameEnded();

  // Constant after construction.
  EngineLink& engine_;
  ViewModel& view_;
  UiQueue& ui_;
  const std::function<void()> wakeWorker_;
  const TaskStarter startTask_;
  const ProcessWalk walk_;
};

// The game-detection rule for one process: never this launcher or any launcher; a process that
// could not be opened counts when its name begins with stem (which may then be anywhere); one whose
// path could be read counts when that path lies in the folder of prefix.
bool countsAsGame(const ProcessEntry& p, int selfPid, std::string_view prefix,
                  std::string_view stem);
// The game folder cleaned, case-folded (foldCase), with one separator at its end.
std::string gameFolderPrefix(const std::filesystem::path& game);
// The last element of a manifest's exe without its extension, case-folded.
std::string exeStem(std::string_view exe);

}  // namespace mk

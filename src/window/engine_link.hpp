// Everything the window front end needs from the launcher context and the update engine, in one
// place: the window reaches neither any other way. linkLauncher() adapts the real context; tests
// stand in for it.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/launcher.hpp"
#include "engine/progress.hpp"
#include "engine/ui.hpp"
#include "engine/update.hpp"
#include "manifest/manifest.hpp"
#include "platform/process.hpp"

namespace mk {

// The two settings the page can change.
enum class Option { AutoPlay, KeepOpen };

struct Options {
  bool autoPlay = false;
  bool keepOpen = false;
};

class EngineLink {
 public:
  virtual ~EngineLink() = default;

  // Constant.
  virtual std::filesystem::path baseFolder() const = 0;  // the launcher's own folder
  virtual std::filesystem::path gameFolder() const = 0;
  // Time for the window's waits and sleeps.
  virtual Clock& clock() const = 0;

  // Makes sink the engine's reports' destination and pause its pause switch, in window mode.
  // Called once, before the first update run or manifest fetch.
  virtual void attach(UpdateSink& sink, Pauser& pause) = 0;

  // The settings as they are now. Any thread.
  virtual Options options() const = 0;
  // Changes one setting and saves launcher.json, as one step under the configuration lock;
  // returns both settings as they are after the change. Failures to save are silent.
  virtual Options setOption(Option which, bool value) = 0;

  // One update run (only the worker calls it).
  virtual UpdateResult update(bool checkedBefore) = 0;
  // The server's manifest, fetched and parsed, without installing anything.
  virtual Result<std::shared_ptr<const manifest::Manifest>> fetchManifest() = 0;
  // The installed release, or null.
  virtual std::shared_ptr<const manifest::Manifest> installed() const = 0;
  virtual std::string seenVersion() const = 0;
  virtual void markSeen(std::string_view version) = 0;

  // Starts the game; onExit runs on a thread of its own when it has ended.
  virtual Error startGame(const ProcessCommand& cmd, std::function<void()> onExit) = 0;
  // Starts a helper program (the browser, the file manager) and forgets it.
  virtual Error startProgram(const ProcessCommand& cmd) = 0;
};

// The link over the real context; clock times every wait of the window and the engine, and
// processes restarts the launcher after a self-update. All three must outlive it.
std::unique_ptr<EngineLink> linkLauncher(Launcher& l, Clock& clock, ProcessStarter& processes);

}  // namespace mk

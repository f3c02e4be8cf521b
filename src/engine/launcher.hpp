// The launcher context: the one record the whole program shares. Built once by newLauncher
// before a front end is chosen, alive until the process ends.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "base/io.hpp"
#include "engine/ui.hpp"
#include "manifest/manifest.hpp"
#include "platform/http.hpp"
#include "platform/input.hpp"

namespace mk {

class Pauser;

// The download folder used when neither the command line nor launcher.json names one.
inline constexpr std::string_view kDefaultURL = "https://" MK_DEFAULT_HOST "/download/game";

// The settings of launcher.json.
struct Config {
  std::string url;                // "url"; never ends in "/" once the context is built
  std::string legacyPassword;     // "password": the legacy plain form, read but never written
  std::string protectedPassword;  // "password_protected": protected for the current user, Base64
  bool keepOpen = false;          // "keep_open"
  bool autoPlay = false;          // "auto_play"
  std::string activePassword;     // the password in effect, in memory only; empty means none
};

// What an installed file looked like when its digest was last computed.
struct FileState {
  std::int64_t size = 0;     // "size"
  std::int64_t modTime = 0;  // "mtime": nanoseconds since 1970-01-01 UTC
  std::string sha256;        // "sha256"
  bool operator==(const FileState&) const = default;
};

struct Launcher {
  // Constant after construction.
  std::filesystem::path base;  // the launcher executable's folder
  std::filesystem::path game;  // base / "Game"

  // Guarded by cfgMu: changes, saveConfig and reads from any task but the one that builds the
  // context take the lock (configSnapshot, changeConfig).
  Config cfg;

  // Used only by the task that runs the update engine.
  std::unique_ptr<http::Client> client;
  std::map<std::string, FileState> state;  // manifest path -> cached state

  // Standard input; console mode swaps in the reader it shares with its ui.
  std::shared_ptr<LineReader> in;
  // Set once by the front end before the first update run; not owned.
  mk::UpdateSink* ui = nullptr;
  bool windowMode = false;
  // The pause switch of window mode; null (never paused) in console mode. Not owned.
  Pauser* pause = nullptr;
  // Time for every wait of the engine (retries, the retry schedule); tests drive it. Not owned.
  Clock* clock = &systemClock();
  // The engine's throttled saves of the file-state cache: when it last saved, and whether state
  // has changes not yet on disk.
  std::optional<Nanos> lastStateSave;
  bool stateDirty = false;

  // The executable's full path as found at construction.
  std::filesystem::path exe;

  // The configuration lock. Never held while another lock is taken.
  mutable std::mutex cfgMu;

  // Writes launcher.json from cfg (password protected, legacy form dropped), 0600. Failures are
  // silent: a password that cannot be protected stays in memory only. Takes cfgMu.
  void saveConfig();
  // The same with cfgMu already held by the caller.
  void saveConfigLocked();
  // Applies change to cfg and saves, as one step under the lock.
  template <class F>
  void changeConfig(F&& change) {
    std::lock_guard lock(cfgMu);
    change(cfg);
    saveConfigLocked();
  }
  Config configSnapshot() const {
    std::lock_guard lock(cfgMu);
    return cfg;
  }

  // Writes game/.launcher-state.json through a temporary file and a rename. Failures are silent.
  void saveState();

  // The installed release: .installed.json parsed and valid, and its game executable present.
  // Null otherwise.
  std::shared_ptr<const manifest::Manifest> installed() const;
};

struct LauncherOptions {
  std::string url;                // the -url flag; empty when not given
  std::filesystem::path exePath;  // empty: the running executable
  std::shared_ptr<Reader> input;  // empty: standard input
  http::Options http;
};

// Builds the context. Fails only when the executable's path cannot be found; every problem with
// the files beside it is silent and leaves defaults.
Result<std::unique_ptr<Launcher>> newLauncher(std::string_view url);
Result<std::unique_ptr<Launcher>> newLauncher(const LauncherOptions& options);

}  // namespace mk

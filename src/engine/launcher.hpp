// The launcher context: where the launcher and the game live, the player's settings, the
// file-state cache, the one HTTP client and the console input. Built once by newLauncher before
// a front end is chosen, alive until the process ends. What an update run needs besides it (the
// sink, the clock, the pause switch, the process starter) the front end hands to the engine in
// an Engine (engine/engine.hpp).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "base/io.hpp"
#include "engine/file_states.hpp"
#include "engine/settings.hpp"
#include "manifest/manifest.hpp"
#include "platform/http.hpp"
#include "platform/input.hpp"

namespace mk {

// launcher.json is a few hundred bytes; a larger file is not read past this.
inline constexpr std::int64_t kConfigLimit = 1 << 20;

// The download folder used when neither the command line nor launcher.json names one.
inline constexpr std::string_view kDefaultURL = "https://" MK_DEFAULT_HOST "/download/game";

struct Launcher {
  // configOnDisk: the settings launcher.json holds, when it exists.
  Launcher(std::filesystem::path exePath, std::shared_ptr<LineReader> input,
           std::unique_ptr<http::Client> httpClient, Config config,
           std::optional<Config> configOnDisk = std::nullopt, std::string publisherKey = {});

  // Constant after construction.
  const std::filesystem::path exe;   // the executable's full path as found at construction
  const std::filesystem::path base;  // its folder
  const std::filesystem::path game;  // base / "Game"
  // The publisher's public key (130 hexadecimal characters) every manifest must be signed
  // with; empty when the launcher was built without one.
  const std::string publisherKey;
  // The highest release sequence installed here, raised after each complete update run.
  const std::filesystem::path sequenceFloor;  // base / ".release-sequence"

  Settings settings;  // any thread; locks inside
  // Used only by the task that runs the update engine.
  FileStateCache files;
  // The -repair flag: the next update run hashes every installed file instead of trusting the
  // cache; cleared once a run has brought the folder to the release. Set before the front end
  // starts, then used only by the task that runs the update engine.
  bool repair = false;
  const std::unique_ptr<http::Client> client;
  // Standard input; console mode swaps in the reader it shares with its sink.
  std::shared_ptr<LineReader> in;
  // The release the last update run of this process parsed, by the SHA-256 of its bytes: the
  // window's re-check, which mostly finds the same release, does not parse a large list again.
  // Used only by the task that runs the update engine.
  struct ParsedRelease {
    std::string sha256;
    std::shared_ptr<const manifest::Manifest> manifest;
  };
  ParsedRelease lastParsed;

  // The installed release: .installed.json parsed and valid, and its game executable present.
  // Null otherwise.
  std::shared_ptr<const manifest::Manifest> installed() const;
};

struct LauncherOptions {
  std::string url;                // the -url flag; empty when not given
  std::filesystem::path exePath;  // empty: the running executable
  std::shared_ptr<Reader> input;  // empty: standard input
  http::Options http;
  std::string publisherKey;  // empty: manifests are taken unsigned
};

// Builds the context. Fails only when the executable's path cannot be found; every problem with
// the files beside it is silent and leaves defaults.
Result<std::unique_ptr<Launcher>> newLauncher(std::string_view url);
Result<std::unique_ptr<Launcher>> newLauncher(const LauncherOptions& options);

}  // namespace mk

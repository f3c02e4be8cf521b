// The launcher keeps its own executable at the release's launcher: fetch "<exe>.new", check it,
// swap it in with a roll-back, and restart with the same arguments.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>
#include <thread>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/engine.hpp"
#include "manifest/manifest.hpp"
#include "platform/instance.hpp"

namespace mk {

inline constexpr std::string_view kNewLauncherFailedCheck = "new launcher failed its check";
inline constexpr std::string_view kNewLauncherDidNotStart = "the new launcher could not start";

struct SelfUpdateResult {
  // The new launcher was started (window mode) or has run to its end (console mode): this
  // process does no further work and ends with exitCode.
  bool replaced = false;
  // 0, or 1 when the new launcher failed to run or ended with a non-zero code in console mode.
  int exitCode = 0;
  // Why the launcher was not replaced; the game update carries on unless stopsRun.
  Error err{};
  // The release sequence could not be recorded before the swap: nothing may change in this run.
  bool stopsRun = false;
};

// Fetches "<exe>.new", checks it, makes it executable and flushes it, raises the release
// sequence floor to sequence (the run's verified sequence; 0 without a key), then swaps it in
// (swapExecutable) and starts it. A new launcher that ends abnormally (console mode) or does
// not come up within 30 s (window mode) before it calls markLauncherUp is replaced by the old
// one again, and this launcher takes the folder's lock back and goes on with the game update
// (the result carries the error); when another launcher holds the folder by then, this one
// ends instead (replaced, exit code 0 in window mode, 1 in console mode).
SelfUpdateResult selfUpdate(const Engine& e, const manifest::Manifest& m,
                            std::uint64_t sequence = 0);

// At start: when exe is missing beside "<exe>.old" or "<exe>.new" (a self-update was ended
// between its renames), puts the old one, else the new one, back under exe's name.
void restoreLauncher(const std::filesystem::path& exe);
// At start, once the launcher context is built: tells the launcher that started this one that
// the new launcher is up.
void markLauncherUp(const std::filesystem::path& exe);

using ParentOpener = std::function<Result<ParentProcess>()>;

// The new launcher's half of the hand-over at window start-up: when "<exe>.old" exists and the
// parent is the launcher of exe's folder, ends it and returns the task that removes
// "<exe>.old" (up to 20 tries, 250 ms apart on clock); otherwise an empty thread. Never fails;
// an unrelated parent is never touched.
std::thread closeOldLauncher(const std::filesystem::path& exe, const ParentOpener& openParent,
                             Clock& clock);
// The same for the running executable and its real parent; the removal runs on by itself.
void closeOldLauncher();

}  // namespace mk

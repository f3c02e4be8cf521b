// The launcher keeps its own executable at the release's launcher: fetch "<exe>.new", check it,
// swap it in with a roll-back, and restart with the same arguments.
#pragma once

#include <utility>

#include "base/error.hpp"
#include "engine/launcher.hpp"
#include "manifest/manifest.hpp"

namespace mk {

inline constexpr std::string_view kNewLauncherFailedCheck = "new launcher failed its check";

// (replaced, error). replaced: the new launcher was started (window mode) or ran to a
// successful end (console mode). In console mode a new launcher that fails ends this process
// with exit code 1.
std::pair<bool, Error> selfUpdate(Launcher& l, const manifest::Manifest& m);

// The new launcher's half of the hand-over at window start-up: ends the old launcher if it is
// its parent and still running, and removes "<exe>.old". Never fails.
void closeOldLauncher();

}  // namespace mk

// The window mode's log file: launcher.log beside the launcher, rotated past 1 MiB.
#pragma once

#include "engine/launcher.hpp"

namespace mk {

inline constexpr std::int64_t kLogRotateSize = 1048576;

// Points the logger and the standard error stream at launcher.log. Never fails: a log that
// cannot be opened leaves the logger as it was.
void startLog(const Launcher& l);

}  // namespace mk

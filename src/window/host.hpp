// The window front end's entry.
#pragma once

#include "base/clock.hpp"
#include "engine/launcher.hpp"

namespace mk {

// Runs the launcher window until it closes; false when there is no web view to show it, and
// the console takes over. clock times the window's and the engine's waits; it lives as long as
// the process.
bool runWindow(Launcher& l, Clock& clock);

}  // namespace mk

// The window front end's entry.
#pragma once

#include "engine/launcher.hpp"

namespace mk {

// Runs the launcher window until it closes; false when there is no web view to show it, and
// the console takes over.
bool runWindow(Launcher& l);

}  // namespace mk

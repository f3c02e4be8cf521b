// The page protocol's host side: the eight functions the page calls.
#pragma once

#include "window/launcher_window.hpp"
#include "window/shell.hpp"

namespace mk {

// Binds launcherReady, launcherPlay, launcherRetry, launcherPassword, launcherCancelPassword,
// launcherOption, launcherOpen and launcherPause, in that order. A call whose arguments are not
// of the kinds the function takes is rejected and the function does not run. w must outlive the
// shell.
void bindHostFunctions(Shell& shell, LauncherWindow& w);

}  // namespace mk

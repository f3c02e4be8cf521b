#include "window/host.hpp"

namespace mk {

// No web view is wired in yet on any platform, so the console serves every run.
bool runWindow(Launcher&) { return false; }

}  // namespace mk

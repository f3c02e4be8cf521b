// The Windows shell with the WebView2 loader's entry point passed in, so tests can stand in for
// the runtime where none is installed. createShell() finds the real loader and calls this.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "window/shell.hpp"
#include "window/webview2.hpp"

namespace mk {

// library, when set, is held until the shell is destroyed (the loaded WebView2Loader.dll).
Result<std::unique_ptr<Shell>> createShellWith(const ShellOptions& options,
                                               webview2::CreateEnvironmentFn createEnvironment,
                                               std::shared_ptr<void> library = {});

}  // namespace mk

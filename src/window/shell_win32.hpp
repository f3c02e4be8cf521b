// The Windows shell with the runtime's environment export passed in, so tests can stand in for
// the runtime. createShell() finds the installed runtime (webview2_runtime_win32.hpp) and calls
// this.
#pragma once

#include <memory>

#include "base/error.hpp"
#include "window/shell.hpp"
#include "window/webview2.hpp"

namespace mk {

// Fails, leaving no window, when the runtime refuses, reports a failure, or has not made the web
// view within options.createTimeout.
Result<std::unique_ptr<Shell>> createShellWith(
    const ShellOptions& options, webview2::CreateEnvironmentInternalFn createEnvironment,
    webview2::RuntimeKind kind);

}  // namespace mk

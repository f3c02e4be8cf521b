// The tool's command line: `morvane-release <command> [options]`. Exit codes: 0 success, 1 a
// failure, 2 a usage error.
#pragma once

#include <functional>
#include <optional>
#include <ostream>
#include <span>
#include <string>

#include "base/clock.hpp"

namespace mk::release {

inline constexpr const char* kProgram = "morvane-release";
// The environment variable that may hold serve's password (kept off the command line, where
// other users of the machine can read it).
inline constexpr const char* kPasswordEnv = "MORVANE_RELEASE_PASSWORD";

struct Console {
  std::ostream& out;
  std::ostream& err;
  bool errIsTerminal = false;  // progress lines only on a terminal
  std::function<std::optional<std::string>(const char*)> env;
  Clock& clock;
};

// Runs the command named by args[0]; args are the words after the program name.
int runCommand(std::span<const std::string> args, Console& io);

}  // namespace mk::release

#include <unistd.h>

#include "release/terminal.hpp"

namespace mk::release {

std::vector<std::string> utf8Args(int argc, char** argv) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) == 1; }

}  // namespace mk::release

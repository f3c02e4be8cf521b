// What the entry needs from the operating system: the arguments as UTF-8 and whether standard
// error is a terminal (where a progress line can redraw itself).
#pragma once

#include <string>
#include <vector>

namespace mk::release {

// The arguments after the program name, as UTF-8 (on Windows from the UTF-16 command line, since
// argv is in the ANSI code page there).
std::vector<std::string> utf8Args(int argc, char** argv);

bool stderrIsTerminal();

}  // namespace mk::release

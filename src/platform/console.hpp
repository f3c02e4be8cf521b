// The program's standard streams as the console front end sees them. On Windows a launcher
// started from the desktop has no console: openConsole attaches to the parent's console or
// opens a new one and rebinds the streams that are not redirected. Text is UTF-8 throughout;
// console handles get UTF-16 conversion so non-ASCII notes, paths and passwords pass unchanged.
#pragma once

#include <string_view>

#include "base/io.hpp"

namespace mk {

// Attaches or allocates a console and rebinds the standard stream objects. Never fails.
void openConsole();

// Writes to the program's standard output / error stream objects; failures are silently lost.
void writeStdout(std::string_view text);
void writeStderr(std::string_view text);

// The program's standard input stream object, as openConsole left it.
Reader& standardInput();

// True when standard input is a console (on POSIX a terminal) that a person can type into, not a
// file, a pipe or the null device a script gave the program.
bool inputIsInteractive();

}  // namespace mk

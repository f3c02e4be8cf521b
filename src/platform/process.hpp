// Starting other programs: the game, and the launcher's own replacement.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/error.hpp"

namespace mk {

struct ProcessCommand {
  std::filesystem::path program;
  std::vector<std::string> args;  // after the program name; each passed as one argument
  std::filesystem::path workDir;  // empty: the current folder
  // true: the child's standard streams are the null device; false: it shares ours.
  bool detachStdio = true;
};

// Starts the program and does not wait for it.
Error startProcess(const ProcessCommand& cmd);
// The same, and onExit runs on a thread of its own once the program has ended. Not called when the
// start fails.
Error startProcess(const ProcessCommand& cmd, std::function<void()> onExit);
// Starts the program, waits for it to end and returns its exit code.
Result<int> runProcess(const ProcessCommand& cmd);

// Starting and ending processes, behind an interface so that the launcher's restart after a
// self-update and the game start can be tested without starting anything.
class ProcessStarter {
 public:
  virtual ~ProcessStarter() = default;
  // Starts the program and does not wait for it.
  virtual Error start(const ProcessCommand& cmd) = 0;
  // Starts the program, waits for it to end and returns its exit code.
  virtual Result<int> run(const ProcessCommand& cmd) = 0;
};

// The real processes of the operating system.
ProcessStarter& systemProcesses();

// The arguments this process was started with, after the program name, unchanged: the entry
// sets them from systemArgs once; a restarted launcher is given the same.
const std::vector<std::string>& processArgs();
void setProcessArgs(std::vector<std::string> args);
// The arguments after the program name as UTF-8: argv on POSIX; on Windows the process's UTF-16
// command line (GetCommandLineW), since argv there is in the ANSI code page and loses every
// character outside it.
std::vector<std::string> systemArgs(int argc, char** argv);

int currentProcessId();

// Windows command-line quoting of one argument (the rules the C runtime parses back).
std::string quoteWindowsArg(const std::string& arg);

}  // namespace mk

// Running processes as the game detection sees them. processes_posix.cpp reads /proc;
// processes_win32.cpp takes a ToolHelp snapshot.
#pragma once

#include <functional>
#include <string>

namespace mk {

struct ProcessEntry {
  int pid = 0;
  // The executable's file name as the system lists it (UTF-8). On Linux: the name in the exe link,
  // else the first word of the command line, else the kernel's name when it was not cut short.
  std::string name;
  enum class Access {
    Denied,   // the process could not be opened (another user's, or protected)
    NoImage,  // opened, but its executable's path could not be read
    Image,    // opened and image holds the executable's full path
  };
  Access access = Access::Denied;
  std::string image;  // UTF-8
};

// Calls visit for each running process until it answers true; answers whether one did. A failure
// to list the processes answers false.
bool anyProcess(const std::function<bool(const ProcessEntry&)>& visit);

}  // namespace mk

#include <windows.h>

#include <shellapi.h>  // after windows.h, whose types it uses

#include "platform/win32_error.hpp"
#include "release/terminal.hpp"

namespace mk::release {

std::vector<std::string> utf8Args(int argc, char** argv) {
  int n = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &n);
  if (wide == nullptr) return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::vector<std::string> out;
  for (int i = 1; i < n; ++i) out.push_back(narrow(wide[i]));
  LocalFree(wide);
  return out;
}

bool stderrIsTerminal() {
  DWORD mode = 0;
  return GetConsoleMode(GetStdHandle(STD_ERROR_HANDLE), &mode) != 0;
}

}  // namespace mk::release

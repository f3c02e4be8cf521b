/*
 * Finds the Linux profile folder from XDG_DATA_HOME or HOME, and builds xdg-open commands for
 * addresses and folders. xdg-open is looked up along PATH each time a command is made.
 */
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "platform/file.hpp"
#include "window/system.hpp"

namespace mk {

namespace {

std::filesystem::path fromEnvironment(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? std::filesystem::path(value) : std::filesystem::path();
}

// xdg-open as the shell would find it; the bare name when it is nowhere on PATH, and the start
// then fails quietly.
std::filesystem::path xdgOpen() {
  constexpr char kName[] = "xdg-open";
  std::string_view path = std::getenv("PATH") != nullptr ? std::getenv("PATH") : "";
  // Splits PATH on colons, skipping empty entries, so "/usr/bin::/bin" tries /usr/bin and then
  // /bin.
  while (!path.empty()) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    path = colon == std::string_view::npos ? std::string_view() : path.substr(colon + 1);
    if (dir.empty()) continue;
    std::filesystem::path candidate = std::filesystem::path(dir) / kName;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return kName;
}

}  // namespace

std::filesystem::path webViewDataFolder() {
  std::filesystem::path data = fromEnvironment("XDG_DATA_HOME");
  if (data.empty()) {
    if (std::filesystem::path home = fromEnvironment("HOME"); !home.empty()) {
      data = home / ".local" / "share";
    }
  }
  // With neither variable set, data stays empty and the result is a relative path.
  return data / "Morvane Kelbrin" / "Launcher";
}

ProcessCommand openAddressCommand(std::string_view url) {
  return {xdgOpen(), {std::string(url)}, {}, true};
}

ProcessCommand openFolderCommand(const std::filesystem::path& folder) {
  return {xdgOpen(), {pathText(folder)}, {}, true};
}

}  // namespace mk

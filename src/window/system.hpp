// What the window needs from the desktop it runs on: the display scale, the web view's data folder
// and the programs that open a web address or a folder for the player. system_posix.cpp and
// system_gtk.cpp serve Linux, system_win32.cpp Windows.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/process.hpp"

namespace mk {

// The display's scale factor, at least 1: Windows' system DPI over 96 (1 where GetDpiForSystem is
// missing), GDK's scale factor on Linux. Call after webViewVersion() found a display.
double systemScale();

// The web view's profile: LOCALAPPDATA on Windows, XDG_DATA_HOME (by default ~/.local/share) on
// Linux, joined with "Morvane Kelbrin" and "Launcher". An unset or empty variable is left out of
// the join.
std::filesystem::path webViewDataFolder();

// The program that opens url in the player's browser.
ProcessCommand openAddressCommand(std::string_view url);
// The program that shows folder in the file manager.
ProcessCommand openFolderCommand(const std::filesystem::path& folder);

}  // namespace mk

/*
 * Supplies the Windows display scale, profile folder and open commands. The system DPI is read
 * through a procedure that may be absent, and rundll32 and explorer are named by full paths under
 * the system and Windows directories.
 */
#include <windows.h>

#include <string>

#include "platform/file.hpp"
#include "platform/win32_error.hpp"
#include "platform/win32_procs.hpp"
#include "window/system.hpp"

namespace mk {

namespace {

constexpr UINT kBaseDpi = 96;

std::filesystem::path systemFolder(UINT (*get)(LPWSTR, UINT)) {
  wchar_t buf[MAX_PATH];
  UINT n = get(buf, MAX_PATH);
  // 0 means failure, and MAX_PATH or more means the buffer was too small; both give an empty path,
  // so the command then names the bare program.
  if (n == 0 || n >= MAX_PATH) return {};
  return std::filesystem::path(std::wstring(buf, n));
}

UINT systemDirectory(LPWSTR buf, UINT size) { return GetSystemDirectoryW(buf, size); }
UINT windowsDirectory(LPWSTR buf, UINT size) { return GetWindowsDirectoryW(buf, size); }

}  // namespace

double systemScale() {
  using DpiFn = UINT(WINAPI*)();
  auto getDpi = procGetDpiForSystem.as<DpiFn>();
  if (getDpi == nullptr) return 1;
  UINT dpi = getDpi();
  // Below 96 the scale stays at 1; for example, 144 dpi gives 1.5.
  if (dpi < kBaseDpi) return 1;
  return static_cast<double>(dpi) / kBaseDpi;
}

std::filesystem::path webViewDataFolder() {
  std::filesystem::path data;
  // The first call counts the terminator, so n > 1 skips an unset or empty variable; the second
  // call returns the length without it, which the resize trims to.
  if (DWORD n = GetEnvironmentVariableW(L"LOCALAPPDATA", nullptr, 0); n > 1) {
    std::wstring value(n, L'\0');
    n = GetEnvironmentVariableW(L"LOCALAPPDATA", value.data(), n);
    value.resize(n);
    data = value;
  }
  return data / "Morvane Kelbrin" / "Launcher";
}

// The programs are named by their full paths: the process start does not search for them.
ProcessCommand openAddressCommand(std::string_view url) {
  return {systemFolder(systemDirectory) / "rundll32.exe",
          {"url.dll,FileProtocolHandler", std::string(url)},
          {},
          true};
}

ProcessCommand openFolderCommand(const std::filesystem::path& folder) {
  return {systemFolder(windowsDirectory) / "explorer.exe", {pathText(folder)}, {}, true};
}

}  // namespace mk

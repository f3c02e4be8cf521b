#include <windows.h>

#include <string>

#include "platform/paths.hpp"
#include "platform/win32_error.hpp"

namespace mk {

Result<std::filesystem::path> executablePath() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return fail(windowsError("GetModuleFileName", GetLastError()));
    // A full buffer means the path was truncated; long paths can exceed MAX_PATH.
    if (n < buf.size() && GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768 * 2)
      return fail(windowsError("GetModuleFileName", ERROR_INSUFFICIENT_BUFFER));
    buf.resize(buf.size() * 2);
  }
}

}  // namespace mk

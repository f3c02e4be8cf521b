/*
 * Walks a snapshot of the running processes and turns each one into a ProcessEntry with its pid,
 * its executable name and, where the process can be opened, its full image path. The visitor stops
 * the walk by returning true. HandleCloser closes the snapshot handle and each process handle on
 * every return.
 */
#include <windows.h>
#include <tlhelp32.h>

#include "platform/win32_error.hpp"
#include "window/processes.hpp"

namespace mk {

namespace {

// Closes a handle on every way out.
struct HandleCloser {
  HANDLE h;
  ~HandleCloser() { CloseHandle(h); }
};

ProcessEntry entryFor(const PROCESSENTRY32W& p) {
  ProcessEntry e;
  e.pid = static_cast<int>(p.th32ProcessID);
  e.name = narrow(std::wstring_view(p.szExeFile, wcsnlen(p.szExeFile, MAX_PATH)));
  HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, p.th32ProcessID);
  if (process == nullptr) {
    e.access = ProcessEntry::Access::Denied;
    return e;
  }
  HandleCloser closer{process};
  wchar_t path[1024];
  DWORD size = 1024;
  // size goes in as the buffer's capacity in characters and comes back as the length of the path,
  // so the view below takes only the written characters.
  if (!QueryFullProcessImageNameW(process, 0, path, &size)) {
    e.access = ProcessEntry::Access::NoImage;
    return e;
  }
  e.access = ProcessEntry::Access::Image;
  e.image = narrow(std::wstring_view(path, size));
  return e;
}

}  // namespace

bool anyProcess(const std::function<bool(const ProcessEntry&)>& visit) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snapshot == INVALID_HANDLE_VALUE) return false;
  HandleCloser closer{snapshot};
  PROCESSENTRY32W p{};
  // Process32FirstW needs dwSize set to the structure's size before the first call.
  p.dwSize = sizeof p;
  for (BOOL ok = Process32FirstW(snapshot, &p); ok; ok = Process32NextW(snapshot, &p)) {
    if (visit(entryFor(p))) return true;
  }
  return false;
}

}  // namespace mk

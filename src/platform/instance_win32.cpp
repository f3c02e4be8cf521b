#include <windows.h>
#include <tlhelp32.h>

#include <chrono>
#include <thread>

#include "platform/file.hpp"
#include "platform/instance.hpp"
#include "platform/win32_error.hpp"
#include "platform/win32_procs.hpp"

namespace mk {

namespace {
// The process-wide single-instance mutex and the name it holds; only the entry's task and the
// self-update touch them, never at the same time.
HANDLE instanceMutex = nullptr;
std::wstring heldName;

void closeMutex() {
  if (instanceMutex == nullptr) return;
  CloseHandle(instanceMutex);
  instanceMutex = nullptr;
  heldName.clear();
}

DWORD parentProcessId() {
  HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
  if (snap == INVALID_HANDLE_VALUE) return 0;
  PROCESSENTRY32W entry{};
  entry.dwSize = sizeof entry;
  DWORD self = GetCurrentProcessId(), parent = 0;
  for (BOOL ok = Process32FirstW(snap, &entry); ok; ok = Process32NextW(snap, &entry)) {
    if (entry.th32ProcessID == self) {
      parent = entry.th32ParentProcessID;
      break;
    }
  }
  CloseHandle(snap);
  return parent;
}
}  // namespace

// A later launcher finds the window by class and title (showOtherLauncher), so onShow is not
// needed here.
Error holdInstance(const std::filesystem::path& folder, std::function<void()> /*onShow*/) {
  std::wstring name = widen(instanceName(folder));
  if (instanceMutex != nullptr && heldName == name) return {};
  closeMutex();
  for (int attempt = 0; attempt < 15; ++attempt) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    DWORD err = GetLastError();
    if (h != nullptr && err != ERROR_ALREADY_EXISTS) {
      instanceMutex = h;
      heldName = name;
      return {};
    }
    if (h != nullptr) CloseHandle(h);
    if (err != ERROR_ALREADY_EXISTS) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Error::make(std::string(kAnotherLauncher));
}

bool instanceHeld(const std::filesystem::path& folder) {
  HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, widen(instanceName(folder)).c_str());
  if (h == nullptr) return false;
  CloseHandle(h);
  return true;
}

void showOtherLauncher() {
  using FindFn = HWND(WINAPI*)(LPCWSTR, LPCWSTR);
  using HwndFn = BOOL(WINAPI*)(HWND);
  using ShowFn = BOOL(WINAPI*)(HWND, int);
  auto find = procFindWindowW.as<FindFn>();
  if (find == nullptr) return;
  HWND w = find(L"webview", L"Morvane: Kelbrin");
  if (w == nullptr) return;
  auto iconic = procIsIconic.as<HwndFn>();
  auto show = procShowWindow.as<ShowFn>();
  if (iconic != nullptr && show != nullptr && iconic(w)) show(w, SW_RESTORE);
  if (auto fg = procSetForegroundWindow.as<HwndFn>()) fg(w);
}

void releaseInstance() { closeMutex(); }

Result<ParentProcess> openParentProcess() {
  DWORD pid = parentProcessId();
  if (pid == 0) return fail(Error::make("no parent process"));
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return fail(windowsError("open parent process", GetLastError()));
  wchar_t buf[1024];
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(h, 0, buf, &size)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return fail(windowsError("query parent process", code));
  }
  std::shared_ptr<void> handle(h, CloseHandle);
  return ParentProcess{std::filesystem::path(std::wstring(buf, size)),
                       [handle] { TerminateProcess(handle.get(), 0); }};
}

}  // namespace mk

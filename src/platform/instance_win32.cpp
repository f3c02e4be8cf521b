/*
 * Keeps one holder per folder on Windows with a named mutex whose name comes from instanceName.
 * holdInstance takes that name and retries while another process has it, and releaseInstance
 * closes it. showOtherLauncher does not signal the holder; it finds its window and brings it
 * forward. openParentProcess finds the parent through a process snapshot and returns its image
 * path with a callable that terminates it.
 */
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
// The process-wide single-instance mutex; only the entry's task and the self-update touch it,
// never at the same time.
HANDLE instanceMutex = nullptr;
std::wstring instanceMutexName;  // the name of instanceMutex while it is held

// Scans a snapshot of all processes for this one's entry and returns its parent's id. It returns 0
// when the snapshot fails or the entry is not found, which openParentProcess reports as no parent.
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

bool holdInstance(const std::filesystem::path& folder, std::function<void()> /*onShow*/) {
  std::wstring name = widen(instanceName(folder));
  // The console that takes over from a window that could not open holds the folder already.
  if (instanceMutex != nullptr && instanceMutexName == name) return true;
  // Up to 15 tries 200 ms apart, about three seconds, for a holder that is closing to let go of
  // the name.
  for (int attempt = 0; attempt < 15; ++attempt) {
    HANDLE h = CreateMutexW(nullptr, FALSE, name.c_str());
    DWORD err = GetLastError();
    // CreateMutexW also returns a handle when the mutex already exists, with ERROR_ALREADY_EXISTS
    // set; only a newly created mutex means this process now holds the name.
    if (h != nullptr && err != ERROR_ALREADY_EXISTS) {
      instanceMutex = h;
      instanceMutexName = name;
      return true;
    }
    // The handle to another process's mutex is dropped so this process does not keep that mutex
    // alive.
    if (h != nullptr) CloseHandle(h);
    // Any error other than the name being taken ends the attempt as held, without keeping a
    // handle.
    if (err != ERROR_ALREADY_EXISTS) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return false;
}

void showOtherLauncher() {
  using FindFn = HWND(WINAPI*)(LPCWSTR, LPCWSTR);
  using HwndFn = BOOL(WINAPI*)(HWND);
  using ShowFn = BOOL(WINAPI*)(HWND, int);
  // Each window function comes through a lookup that may yield null; a null one skips its step,
  // and without FindWindowW nothing is done.
  auto find = procFindWindowW.as<FindFn>();
  if (find == nullptr) return;
  HWND w = find(L"webview", L"Morvane: Kelbrin");
  if (w == nullptr) return;
  auto iconic = procIsIconic.as<HwndFn>();
  auto show = procShowWindow.as<ShowFn>();
  // A minimized window is restored before it is brought to the foreground.
  if (iconic != nullptr && show != nullptr && iconic(w)) show(w, SW_RESTORE);
  if (auto fg = procSetForegroundWindow.as<HwndFn>()) fg(w);
}

void releaseInstance() {
  if (instanceMutex == nullptr) return;
  CloseHandle(instanceMutex);
  instanceMutex = nullptr;
  instanceMutexName.clear();
}

Result<ParentProcess> openParentProcess() {
  DWORD pid = parentProcessId();
  if (pid == 0) return fail(Error::make("no parent process"));
  HANDLE h = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (h == nullptr) return fail(windowsError("open parent process", GetLastError()));
  // QueryFullProcessImageNameW sets size to the characters written, without the terminator, so the
  // path below is built from exactly that count.
  wchar_t buf[1024];
  DWORD size = 1024;
  if (!QueryFullProcessImageNameW(h, 0, buf, &size)) {
    DWORD code = GetLastError();
    CloseHandle(h);
    return fail(windowsError("query parent process", code));
  }
  // Copies of the returned callable share the handle, which closes with the last of them; the
  // parent is terminated only when the callable runs.
  std::shared_ptr<void> handle(h, CloseHandle);
  return ParentProcess{std::filesystem::path(std::wstring(buf, size)),
                       [handle] { TerminateProcess(handle.get(), 0); }};
}

}  // namespace mk

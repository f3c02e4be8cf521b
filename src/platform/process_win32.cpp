#include <windows.h>

#include <thread>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/win32_error.hpp"

namespace mk {

namespace {

struct Started {
  HANDLE process = nullptr;
};

Result<Started> spawn(const ProcessCommand& cmd) {
  std::string line = quoteWindowsArg(pathText(cmd.program));
  for (const auto& a : cmd.args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  std::wstring wcmd = widen(line);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  HANDLE nul = INVALID_HANDLE_VALUE;
  BOOL inherit = FALSE;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  if (cmd.detachStdio) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    nul = CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                      OPEN_EXISTING, 0, nullptr);
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = si.hStdOutput = si.hStdError = nul;
    inherit = TRUE;
    flags |= CREATE_NO_WINDOW;
  }
  PROCESS_INFORMATION pi{};
  std::wstring dir = cmd.workDir.empty() ? std::wstring() : cmd.workDir.wstring();
  BOOL ok = CreateProcessW(cmd.program.c_str(), wcmd.data(), nullptr, nullptr, inherit, flags,
                           nullptr, dir.empty() ? nullptr : dir.c_str(), &si, &pi);
  DWORD code = ok ? 0 : GetLastError();
  if (nul != INVALID_HANDLE_VALUE) CloseHandle(nul);
  if (!ok) return fail(windowsError("start " + pathText(cmd.program), code, true));
  CloseHandle(pi.hThread);
  return Started{pi.hProcess};
}

}  // namespace

Error startProcess(const ProcessCommand& cmd) { return startProcess(cmd, nullptr); }

Error startProcess(const ProcessCommand& cmd, std::function<void()> onExit) {
  auto s = spawn(cmd);
  if (!s) return s.error();
  if (!onExit) {
    CloseHandle(s->process);
    return {};
  }
  std::thread([process = s->process, onExit = std::move(onExit)] {
    WaitForSingleObject(process, INFINITE);
    CloseHandle(process);
    onExit();
  }).detach();
  return {};
}

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

Result<int> runProcess(const ProcessCommand& cmd) {
  auto s = spawn(cmd);
  if (!s) return fail(s.error());
  WaitForSingleObject(s->process, INFINITE);
  DWORD code = 1;
  GetExitCodeProcess(s->process, &code);
  CloseHandle(s->process);
  return static_cast<int>(code);
}

}  // namespace mk

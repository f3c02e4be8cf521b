#include <windows.h>
#include <shellapi.h>

#include <cstddef>
#include <vector>

#include <thread>

#include "platform/file.hpp"
#include "platform/process.hpp"
#include "platform/std_streams_win32.hpp"
#include "platform/win32_error.hpp"

namespace mk {

namespace {

struct Started {
  HANDLE process = nullptr;
};

// The handles a child inherits, and nothing else of ours: its three standard streams are
// duplicates made inheritable for it alone, released once it has started.
class InheritedStreams {
 public:
  InheritedStreams() = default;
  InheritedStreams(const InheritedStreams&) = delete;
  InheritedStreams& operator=(const InheritedStreams&) = delete;
  ~InheritedStreams() {
    if (attributes_ != nullptr) DeleteProcThreadAttributeList(attributes_);
    for (HANDLE h : owned_) CloseHandle(h);
  }

  // An inheritable duplicate of h for the child; null when h is no handle or cannot be duplicated.
  HANDLE add(HANDLE h) {
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return nullptr;
    HANDLE dup = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), h, GetCurrentProcess(), &dup, 0, TRUE,
                         DUPLICATE_SAME_ACCESS)) {
      return nullptr;
    }
    owned_.push_back(dup);
    return dup;
  }

  bool empty() const { return owned_.empty(); }

  // Limits inheritance to the added handles; where the system cannot, every inheritable handle
  // is inherited, as without the list.
  void restrict(STARTUPINFOEXW& si, DWORD& flags) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    buffer_.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
    if (size == 0 || !InitializeProcThreadAttributeList(list, 1, 0, &size)) return;
    attributes_ = list;
    if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, owned_.data(),
                                   owned_.size() * sizeof(HANDLE), nullptr, nullptr)) {
      return;
    }
    si.lpAttributeList = list;
    flags |= EXTENDED_STARTUPINFO_PRESENT;
  }

 private:
  std::vector<HANDLE> owned_;
  std::vector<std::byte> buffer_;
  LPPROC_THREAD_ATTRIBUTE_LIST attributes_ = nullptr;
};

Result<Started> spawn(const ProcessCommand& cmd) {
  std::string line = quoteWindowsArg(pathText(cmd.program));
  for (const auto& a : cmd.args) {
    line += ' ';
    line += quoteWindowsArg(a);
  }
  std::wstring wcmd = widen(line);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  DWORD flags = CREATE_UNICODE_ENVIRONMENT;
  InheritedStreams streams;
  if (cmd.detachStdio) {
    HANDLE nul =
        CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (nul != INVALID_HANDLE_VALUE) {
      HANDLE child = streams.add(nul);
      CloseHandle(nul);
      si.StartupInfo.hStdInput = si.StartupInfo.hStdOutput = si.StartupInfo.hStdError = child;
    }
    flags |= CREATE_NO_WINDOW;
  } else {
    // The child shares our streams as the program uses them: a console, or the file or pipe they
    // are redirected to. A GUI-subsystem child gets no standard handles of its own otherwise.
    si.StartupInfo.hStdInput = streams.add(programStream(0));
    si.StartupInfo.hStdOutput = streams.add(programStream(1));
    si.StartupInfo.hStdError = streams.add(programStream(2));
  }
  BOOL inherit = FALSE;
  if (!streams.empty()) {
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    inherit = TRUE;
    streams.restrict(si, flags);
  }
  PROCESS_INFORMATION pi{};
  std::wstring dir = cmd.workDir.empty() ? std::wstring() : cmd.workDir.wstring();
  BOOL ok = CreateProcessW(cmd.program.c_str(), wcmd.data(), nullptr, nullptr, inherit, flags,
                           nullptr, dir.empty() ? nullptr : dir.c_str(), &si.StartupInfo, &pi);
  DWORD code = ok ? 0 : GetLastError();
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

std::vector<std::string> systemArgs(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) return {argv + (argc > 0 ? 1 : 0), argv + argc};
  std::vector<std::string> args;
  for (int i = 1; i < count; ++i) args.push_back(narrow(wide[i]));
  LocalFree(wide);
  return args;
}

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

#include <windows.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/console.hpp"
#include "platform/std_streams_win32.hpp"
#include "platform/win32_error.hpp"
#include "platform/win32_procs.hpp"

namespace mk {

namespace {

// The program's own stream objects; openConsole may replace them with console devices.
HANDLE g_stream[3] = {GetStdHandle(STD_INPUT_HANDLE), GetStdHandle(STD_OUTPUT_HANDLE),
                      GetStdHandle(STD_ERROR_HANDLE)};
std::mutex g_writeMu;

bool isConsole(HANDLE h) {
  DWORD mode = 0;
  return h != nullptr && h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) != 0;
}

void writeHandle(HANDLE h, std::string_view text) {
  if (h == nullptr || h == INVALID_HANDLE_VALUE || text.empty()) return;
  std::lock_guard lock(g_writeMu);
  if (isConsole(h)) {
    std::wstring w = widen(text);
    const wchar_t* p = w.data();
    DWORD left = static_cast<DWORD>(w.size());
    while (left > 0) {
      DWORD put = 0;
      if (!WriteConsoleW(h, p, left, &put, nullptr) || put == 0) return;
      p += put;
      left -= put;
    }
    return;
  }
  while (!text.empty()) {
    DWORD put = 0;
    if (!WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &put, nullptr)) return;
    text.remove_prefix(put);
  }
}

}  // namespace

bool inputIsInteractive() { return isConsole(g_stream[0]); }

namespace {

class StdinReader final : public Reader {
 public:
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    HANDLE h = g_stream[0];
    if (isConsole(h)) return readConsole(h, buf, err);
    DWORD got = 0;
    if (!ReadFile(h, buf.data(), static_cast<DWORD>(buf.size()), &got, nullptr)) {
      DWORD code = GetLastError();
      if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
      err = windowsError("read standard input", code);
      return 0;
    }
    return got;
  }

 private:
  // Console input arrives as UTF-16 and leaves as UTF-8; converted text that does not fit the
  // caller's buffer waits in pending_.
  std::size_t readConsole(HANDLE h, std::span<std::uint8_t> buf, Error& err) {
    if (pending_.empty()) {
      wchar_t wide[1024];
      DWORD got = 0;
      if (!ReadConsoleW(h, wide, 1024, &got, nullptr)) {
        err = windowsError("read console", GetLastError());
        return 0;
      }
      if (got == 0) return 0;
      // Keep a high surrogate for the next read so a pair is never split.
      std::wstring text = carry_ + std::wstring(wide, got);
      carry_.clear();
      if (!text.empty() && text.back() >= 0xD800 && text.back() <= 0xDBFF) {
        carry_ = text.back();
        text.pop_back();
      }
      // Ctrl+Z at the start of a line is the console's end of input.
      if (text.size() >= 1 && text[0] == 0x1A) return 0;
      pending_ = narrow(text);
    }
    std::size_t n = std::min(buf.size(), pending_.size());
    std::copy_n(pending_.data(), n, buf.data());
    pending_.erase(0, n);
    return n;
  }
  std::string pending_;
  std::wstring carry_;
};

}  // namespace

void openConsole() {
  using AttachFn = BOOL(WINAPI*)(DWORD);
  using AllocFn = BOOL(WINAPI*)();
  auto attach = procAttachConsole.as<AttachFn>();
  if (attach == nullptr || attach(ATTACH_PARENT_PROCESS) == 0) {
    if (auto alloc = procAllocConsole.as<AllocFn>()) alloc();
  }
  static constexpr const wchar_t* kDevice[3] = {L"CONIN$", L"CONOUT$", L"CONOUT$"};
  for (int i = 0; i < 3; ++i) {
    // The handle the process was started with, not the one the system reports now: attaching
    // or allocating a console may replace the process's standard handles with the console's,
    // and a redirected stream would then be lost.
    HANDLE h = g_stream[i];
    if (h != nullptr && h != INVALID_HANDLE_VALUE) {
      DWORD type = GetFileType(h);
      // A stream redirected to a file or a pipe stays redirected.
      if (type != FILE_TYPE_UNKNOWN && type != FILE_TYPE_CHAR) continue;
    }
    HANDLE dev =
        CreateFileW(kDevice[i], GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
    if (dev != INVALID_HANDLE_VALUE) g_stream[i] = dev;
  }
}

HANDLE programStream(int index) { return g_stream[index]; }

void writeStdout(std::string_view text) { writeHandle(g_stream[1], text); }
void writeStderr(std::string_view text) { writeHandle(g_stream[2], text); }

Reader& standardInput() {
  static StdinReader reader;
  return reader;
}

}  // namespace mk

// Windows procedures called by name: binding records the library and the name, and the
// procedure is looked up on its first call, so a missing one (older Windows) is tolerated.
#pragma once

#include <windows.h>

#include <atomic>

namespace mk {

class LazyProc {
 public:
  constexpr LazyProc(const wchar_t* library, const char* name) : library_(library), name_(name) {}
  // The procedure's address, or null when the library or procedure is missing.
  FARPROC find() const;

  template <class Fn>
  Fn as() const {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(find()));
  }

 private:
  const wchar_t* library_;
  const char* name_;
  mutable std::atomic<FARPROC> proc_{nullptr};
  mutable std::atomic<bool> looked_{false};
};

// The procedures the launcher binds by name.
extern const LazyProc procGetDpiForSystem;
extern const LazyProc procShowWindow;
extern const LazyProc procAttachConsole;
extern const LazyProc procAllocConsole;
extern const LazyProc procFindWindowW;
extern const LazyProc procSetForegroundWindow;
extern const LazyProc procIsIconic;

}  // namespace mk

/*
 * Resolves a DLL export on first use and caches the address, so an export the system lacks yields
 * null instead of a load failure. Each global names its DLL and its export.
 */
#include "platform/win32_procs.hpp"

namespace mk {

FARPROC LazyProc::find() const {
  // The acquire load pairs with the release store below, so a thread that sees looked_ also sees
  // proc_. Concurrent first calls may each do the lookup, and they store the same address.
  if (!looked_.load(std::memory_order_acquire)) {
    // find never frees the library, so the cached address stays valid.
    HMODULE lib = LoadLibraryW(library_);
    FARPROC p = lib != nullptr ? GetProcAddress(lib, name_) : nullptr;
    proc_.store(p, std::memory_order_relaxed);
    looked_.store(true, std::memory_order_release);
  }
  return proc_.load(std::memory_order_relaxed);
}

const LazyProc procGetDpiForSystem(L"user32.dll", "GetDpiForSystem");
const LazyProc procShowWindow(L"user32.dll", "ShowWindow");
const LazyProc procAttachConsole(L"kernel32.dll", "AttachConsole");
const LazyProc procAllocConsole(L"kernel32.dll", "AllocConsole");
const LazyProc procFindWindowW(L"user32.dll", "FindWindowW");
const LazyProc procSetForegroundWindow(L"user32.dll", "SetForegroundWindow");
const LazyProc procIsIconic(L"user32.dll", "IsIconic");

}  // namespace mk

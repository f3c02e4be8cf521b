/*
 * Provides the same protect/unprotect pair on Windows through DPAPI. Data is tied to the current
 * user, with kProtectEntropy as extra entropy, and is carried as base64 text. blobOf views caller
 * bytes without copying, and takeBlob copies DPAPI's output into a string and frees it.
 */
#include <windows.h>
#include <dpapi.h>

#include "base/base64.hpp"
#include "platform/protect.hpp"
#include "platform/win32_error.hpp"

namespace mk {

namespace {

// The user interface must never appear: the launcher may run with no one to answer it.
constexpr DWORD kFlags = CRYPTPROTECT_UI_FORBIDDEN;

DATA_BLOB blobOf(std::string_view s) {
  DATA_BLOB b;
  b.cbData = static_cast<DWORD>(s.size());
  // An empty view becomes a null pointer with size 0.
  b.pbData = s.empty() ? nullptr : reinterpret_cast<BYTE*>(const_cast<char*>(s.data()));
  return b;
}

std::string takeBlob(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  // DPAPI allocates the output with LocalAlloc, so it is released with LocalFree once copied.
  LocalFree(out.pbData);
  return s;
}

}  // namespace

Result<std::string> protect(std::string_view plain) {
  DATA_BLOB in = blobOf(plain);
  DATA_BLOB entropy = blobOf(kProtectEntropy);
  DATA_BLOB out{};
  // CryptUnprotectData succeeds only with this same entropy, for the same user.
  if (!CryptProtectData(&in, nullptr, &entropy, nullptr, nullptr, kFlags, &out)) {
    return fail(windowsError("CryptProtectData", GetLastError()));
  }
  return base64Encode(takeBlob(out));
}

Result<std::string> unprotect(std::string_view protectedText) {
  auto raw = base64Decode(protectedText);
  if (!raw) return fail(raw.error());
  DATA_BLOB in = blobOf(*raw);
  DATA_BLOB entropy = blobOf(kProtectEntropy);
  DATA_BLOB out{};
  if (!CryptUnprotectData(&in, nullptr, &entropy, nullptr, nullptr, kFlags, &out)) {
    return fail(windowsError("CryptUnprotectData", GetLastError()));
  }
  return takeBlob(out);
}

}  // namespace mk

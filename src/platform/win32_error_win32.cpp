/*
 * Turns Windows error codes into readable text and the launcher's Error, and converts between
 * UTF-8 and UTF-16. windowsError builds on windowsMessage, which uses narrow for the system text.
 */
#include "platform/win32_error.hpp"

namespace mk {

std::string windowsMessage(DWORD code) {
  wchar_t* buf = nullptr;
  // With ALLOCATE_BUFFER, FormatMessageW stores a LocalAlloc'd buffer through the
  // pointer-to-pointer cast. IGNORE_INSERTS leaves placeholders in the message as literal text.
  DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), reinterpret_cast<wchar_t*>(&buf),
      0, nullptr);
  std::string text;
  if (n > 0 && buf != nullptr) {
    text = narrow(std::wstring_view(buf, n));
    // Strips trailing line breaks, spaces and periods, for example "Access is denied.\r\n" becomes
    // "Access is denied".
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                             text.back() == '.')) {
      text.pop_back();
    }
  }
  if (buf != nullptr) LocalFree(buf);
  // When no system text is found, the decimal code is given instead.
  if (text.empty()) text = "Windows error " + std::to_string(code);
  return text;
}

Error windowsError(std::string_view context, DWORD code, bool fileOp) {
  std::string text(context);
  text += ": ";
  text += windowsMessage(code);
  return Error::system(std::move(text),
                       std::error_code(static_cast<int>(code), std::system_category()), fileOp);
}

std::wstring widen(std::string_view utf8) {
  if (utf8.empty()) return {};
  // The first call, with no output buffer, returns the needed length, and the second fills it.
  // Invalid input gives a length of 0 and an empty result.
  int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

std::string narrow(std::wstring_view wide) {
  if (wide.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

}  // namespace mk

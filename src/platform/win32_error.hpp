// Windows errors turned into the launcher's error type, in one place.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk {

// The system's message for a Windows error code, without the trailing line break.
std::string windowsMessage(DWORD code);
// "context: message" with the code kept as the system cause.
Error windowsError(std::string_view context, DWORD code, bool fileOp = false);

std::wstring widen(std::string_view utf8);
std::string narrow(std::wstring_view wide);

}  // namespace mk

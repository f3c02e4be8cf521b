// The program's own standard stream objects on Windows (see console.hpp), for the process start
// that hands them to a child running in the same console.
#pragma once

#include <windows.h>

namespace mk {

// 0 input, 1 output, 2 error: the handle the program reads or writes through, as openConsole left
// it; may be null or INVALID_HANDLE_VALUE when the process has no such stream.
HANDLE programStream(int index);

}  // namespace mk

// Where the running program lives.
#pragma once

#include <filesystem>

#include "base/error.hpp"

namespace mk {

// The full path of the running executable as the operating system reports it.
Result<std::filesystem::path> executablePath();

}  // namespace mk

// One launcher per launcher folder, and the hand-over between an old and a new launcher.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk {

// 32-bit FNV-1a over the bytes of text.
std::uint32_t fnv32(std::string_view text);

// "Local\MorvaneKelbrinLauncher-%x" with the hash of the lower-cased folder path.
std::string instanceName(const std::filesystem::path& folder);

// Takes the folder's single-instance lock; false when another launcher holds it after about
// 3 seconds of tries. Any other failure lets this launcher go on. onShow runs (on a background
// thread) when a later launcher asks this one to present itself; it may be empty.
bool holdInstance(const std::filesystem::path& folder, std::function<void()> onShow = {});
// Brings the launcher that holds the folder to the front.
void showOtherLauncher();
// Lets go of the lock before a replacement launcher starts.
void releaseInstance();

// The process that started this one, as far as the launcher's hand-over needs it.
struct ParentProcess {
  std::filesystem::path image;  // full path of its executable
  // Ends it with exit code 0; the result is not reported.
  std::function<void()> terminate;
};
// Fails when there is no parent or it cannot be opened or queried.
Result<ParentProcess> openParentProcess();

}  // namespace mk

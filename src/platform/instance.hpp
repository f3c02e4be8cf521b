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

// What holdInstance answers when another launcher holds the folder.
inline constexpr std::string_view kAnotherLauncher =
    "another launcher is already running for this game folder";

// Takes the folder's single-instance lock for this process; kAnotherLauncher when another
// launcher holds it after about 3 seconds of tries. Any other failure lets this launcher go on.
// Asked again for the folder this process holds, it succeeds at once without a second lock, so
// a front end that takes over (the console after a window that could not open, the launcher
// after a roll-back) keeps what was held. A process holds one folder: taking another lets the
// first go. onShow, when given, replaces what runs (on a background thread) when a later
// launcher asks this one to present itself; it stays in effect across a release and a new hold.
Error holdInstance(const std::filesystem::path& folder, std::function<void()> onShow = {});
// Whether a launcher, this process or another, holds the folder's lock now.
bool instanceHeld(const std::filesystem::path& folder);
// Brings the launcher that holds the folder to the front.
void showOtherLauncher();
// Lets go of the lock before a replacement launcher starts; nothing when none is held.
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

// The player's settings: launcher.json beside the launcher, behind one lock.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk {

// The settings of launcher.json.
struct Config {
  std::string url;                // "url"; never ends in "/" once the context is built
  std::string legacyPassword;     // "password": the legacy plain form, read but never written
  std::string protectedPassword;  // "password_protected": protected for the current user, Base64
  bool keepOpen = false;          // "keep_open"
  bool autoPlay = false;          // "auto_play"
  std::string activePassword;     // the password in effect, in memory only; empty means none
};

// Decodes launcher.json. Text that is not a JSON object gives empty settings; a key whose value
// has the wrong type is skipped and the others are still taken. Keys match exactly, else
// regardless of ASCII letter case.
Config decodeConfig(std::string_view text);

// The stored keys in order, two-space indent, no trailing newline; empty password forms and
// false options left out; "password" (the legacy form) never written.
std::string encodeConfig(const Config& c);

// The settings in effect and their file. Any thread: the worker's requests and the window's
// option switch both change and save them, so every read and change takes the one lock, and
// two saves never interleave.
class Settings {
 public:
  // onDisk: what launcher.json holds now, when it could be read; a save that would write the
  // same settings again writes nothing.
  Settings(std::filesystem::path file, Config config, std::optional<Config> onDisk = std::nullopt)
      : file_(std::move(file)), config_(std::move(config)), stored_(std::move(onDisk)) {}

  Config snapshot() const;
  std::string url() const;
  std::string activePassword() const;
  // Sets the password in effect without saving.
  void setActivePassword(std::string password);

  // Applies change and saves, as one step under the lock.
  template <class F>
  Error change(F&& change) {
    std::lock_guard lock(mu_);
    change(config_);
    return saveLocked();
  }
  // Writes launcher.json (password protected, legacy form dropped) through a temporary file and
  // a rename, 0600, when the settings differ from what it holds: every accepted response saves,
  // and the protected form differs at each protection, so equal settings must not rewrite it.
  // A password that cannot be protected stays in memory only and is left out of the file.
  Error save();

 private:
  Error saveLocked();

  const std::filesystem::path file_;
  mutable std::mutex mu_;
  Config config_;                 // guarded by mu_
  std::optional<Config> stored_;  // guarded by mu_; what the file holds, when known
};

}  // namespace mk

// The sink through which the update engine reports to the player. The console and the window
// implement it; the engine never talks to a front end any other way. Calls come from the task
// that runs the update engine; each front end does its own locking.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "manifest/manifest.hpp"

namespace mk {

class UpdateSink {
 public:
  virtual ~UpdateSink() = default;

  // Asks the player for the download password; wrong tells that the last one was refused.
  // Returns the answer as typed (the caller trims it) and false when the player cancelled.
  // Blocks the calling task until the player answers.
  virtual std::pair<std::string, bool> askPassword(bool wrong) = 0;
  // A secondary line under the headline.
  virtual void detail(std::string_view text) = 0;
  // Files of the game folder are about to change.
  virtual void installing() = 0;
  // The server's release is known. The manifest is never changed and may be kept.
  virtual void latest(std::shared_ptr<const manifest::Manifest> m) = 0;
  // Bytes done, bytes planned and bytes per second.
  virtual void progress(std::int64_t got, std::int64_t total, std::int64_t speed) = 0;
  // The headline of the current activity.
  virtual void status(std::string_view text) = 0;
};

}  // namespace mk

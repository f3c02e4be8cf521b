// What the launcher page shows: one record, published whole to the page's app.set.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/notes.hpp"

namespace mk {

// Phases the window sets; the page draws its bar and PLAY note from them.
inline constexpr char kPhaseChecking[] = "checking";
inline constexpr char kPhaseReady[] = "ready";
inline constexpr char kPhasePlaying[] = "playing";
inline constexpr char kPhaseError[] = "error";
inline constexpr char kPhaseOffline[] = "offline";
inline constexpr char kPhaseWaiting[] = "waiting";

struct ViewState {
  std::string phase;  // empty until the worker's first run or look
  std::string status;
  std::string detail;
  std::int64_t got = 0;
  std::int64_t total = 0;  // 0: no download under way
  std::int64_t speed = 0;
  std::string installed;
  std::string latest;
  bool canPlay = false;
  bool askPassword = false;
  bool wrongPassword = false;
  // Absent until a list has been set ("notes": null); an empty list is a list ("notes": []).
  std::optional<std::vector<ReleaseEntry>> notes;
  bool keepOpen = false;
  bool autoPlay = false;
  bool paused = false;

  bool operator==(const ViewState&) const = default;
};

// One compact JSON object, every key present and in field order. Safe to embed in a script: "<",
// ">", "&", U+2028 and U+2029 are escaped, and bytes that are not UTF-8 become U+FFFD, so a path
// from the system in an error cannot make the page drop the whole state.
std::string encodeViewState(const ViewState& st);

}  // namespace mk

// launcher.json: decoding and encoding of the settings.
#pragma once

#include <string>
#include <string_view>

#include "engine/launcher.hpp"

namespace mk {

// Decodes launcher.json. Text that is not a JSON object gives empty settings; a key whose value
// has the wrong type is skipped and the others are still taken. Keys match exactly, else
// regardless of ASCII letter case.
Config decodeConfig(std::string_view text);

// The stored keys in order, two-space indent, no trailing newline; empty password forms and
// false options left out; "password" (the legacy form) never written.
std::string encodeConfig(const Config& c);

}  // namespace mk

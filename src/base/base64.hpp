// Standard Base64 (RFC 4648 alphabet, "=" padding), as stored in launcher.json.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

namespace mk {

std::string base64Encode(std::string_view bytes);

// Strict: the length must be a multiple of four, padding is required, no white space, and the
// unused bits of the last group must be zero, so every text has one decoding and one encoding.
Result<std::string> base64Decode(std::string_view text);

}  // namespace mk

// The stored download password, protected for the current user. On Windows this is the
// data-protection API bound to the user's logon; elsewhere AES-256-GCM under a per-user key
// file. Either way the result is standard Base64 text and only the same user can open it.
#pragma once

#include <string>
#include <string_view>

#include "base/error.hpp"

// Extra secret mixed into every protected blob (the "entropy" of the Windows API, the
// associated data of the AEAD elsewhere). Changing it makes every stored password unreadable,
// so a build that overrides it must keep its value for good.
#ifndef MK_PROTECT_ENTROPY
#define MK_PROTECT_ENTROPY "MorvaneKelbrin/launcher-pw"
#endif

namespace mk {

inline constexpr std::string_view kProtectEntropy = MK_PROTECT_ENTROPY;
static_assert(kProtectEntropy.size() == 26, "the protection entropy is 26 ASCII characters");

// The plain text's bytes protected for the current user, as standard Base64.
Result<std::string> protect(std::string_view plain);
// The plain text back; an error for bad Base64 or a blob this user cannot open.
Result<std::string> unprotect(std::string_view protectedText);

}  // namespace mk

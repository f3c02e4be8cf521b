// The quick road for decoding a manifest: one pass over the text straight into the records.
#pragma once

#include <string_view>

#include "manifest/manifest.hpp"
#include "manifest/manifest_check.hpp"

namespace mk::manifest {

// Decodes text into m when the text keeps to the form manifests are written in: valid JSON,
// strings without escapes or control characters, integers of up to 18 digits, every key of a
// record at most once and in its exact letter case, no null where a record expects a value, and
// unknown members of strings, integers, booleans, null and containers of those. The records are
// then what the event-stream decoder makes of the same text.
// Each file goes to checker as soon as it is decoded; passed, when set, hears how far the
// decoder has read every so many files.
// Returns false for anything else, with m and checker in an unspecified state: that decoder then
// decides, with its errors, what the text is.
bool decodeCommonForm(std::string_view text, Manifest& m, FileChecker& checker,
                      const PassedBytes& passed = {});

}  // namespace mk::manifest

// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mk {

// "%q": the text in double quotes with quotes, backslashes and non-printable characters escaped
// (\n, \t, \xHH for bytes that are not UTF-8, \uHHHH for non-printable characters).
std::string quote(std::string_view s);

// The short byte-count text: "%.2f GB" from 2^30, "%.1f MB" from 2^20, else "%d KB" (whole KiB,
// rounded down). Units are powers of 1024.
std::string human(std::int64_t n);

// White space (space, tab, CR, LF, VT, FF) removed at both ends.
std::string_view trimSpace(std::string_view s);

// s with every byte that is not part of valid UTF-8 replaced by U+FFFD, so text from the system
// (a path in an error) can go where only UTF-8 is accepted.
std::string toValidUtf8(std::string_view s);

// ASCII lower case.
std::string lowerAscii(std::string_view s);
// Lower case by the simple Unicode case mapping (Latin, Greek and Cyrillic letters), as UTF-8.
std::string lowerText(std::string_view s);

}  // namespace mk

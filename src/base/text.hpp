// Small text helpers shared by every layer.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace mk {

// "%q": the text in double quotes with quotes, backslashes and non-printable characters escaped
// (\n, \t, \xHH for bytes that are not UTF-8, \uHHHH for non-printable characters).
std::string quote(std::string_view s);

// Text from outside (the server's versions, notes and error details) made safe for a terminal
// and a log line: what quote escapes (control characters such as ESC, CR and LF, C1 controls,
// bytes that are not UTF-8) and the bidirectional embedding controls appear as their escapes,
// so no escape sequence ever reaches the terminal; everything else is kept as it is.
std::string terminalSafe(std::string_view s);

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
// The value of a hexadecimal digit of either case, or -1 for any other character.
int hexValue(char c);
// The one case rule by which the launcher and the release tool compare names without regard to
// letter case (instance names, game detection, manifest and release names), as UTF-8: every
// code point becomes the key of the letters the Unicode simple case mappings tie it to (lower,
// upper and title case, and the simple folding of every script), so two texts that differ only
// in letter case are equal after it. ASCII letters become lower case; U+0130 and U+0131 become
// "i". Bytes that are not UTF-8 are kept as they are.
std::string foldCase(std::string_view s);
// The same, appended to out.
void appendFoldCase(std::string& out, std::string_view s);
// The same for one code point.
char32_t foldRune(char32_t r);

// Decodes one UTF-8 sequence at s[i]: the code point and its length, or length 0 when the bytes
// there are not valid UTF-8 (overlong forms and surrogates included).
std::pair<char32_t, std::size_t> decodeRune(std::string_view s, std::size_t i);

}  // namespace mk

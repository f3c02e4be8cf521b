// The launcher page as the web view loads it, and the files of web/ that the build put into the
// executable (cmake/Embed.cmake generates the table).
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace mk {

// One file of web/: its path relative to the source tree ("web/launcher.html") and its bytes.
// Both views point into constant data that lives as long as the program.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// Every embedded file, sorted by path.
std::span<const EmbeddedFile> embeddedFiles();

// The bytes of the embedded file with exactly this path, or nothing.
std::optional<std::string_view> embeddedFile(std::string_view path);

// "data:", the media type, ";base64," and the bytes in standard padded Base64.
std::string dataAddress(std::string_view mediaType, std::string_view bytes);

struct Placeholder {
  std::string_view name;  // the marker as written in the text, such as "{{LOGO}}"
  std::string value;      // what replaces it
};

// Replaces every occurrence of each marker by its value in one pass from left to right: an
// inserted value is never searched again. Where two markers start at the same place, the first of
// the list wins. Empty markers are ignored.
std::string replacePlaceholders(std::string_view text, std::span<const Placeholder> subs);

// web/launcher.html with its logo, hero, stone texture and display font inlined as data
// addresses, ready to load as a document given as text. A missing asset gives an empty Base64 part.
std::string page();

}  // namespace mk

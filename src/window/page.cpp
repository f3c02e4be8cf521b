/*
 * Builds the page the web view loads by inlining embedded assets into launcher.html. Files are
 * found by binary search over the sorted embedded table. Each asset's bytes become a data address,
 * and one left-to-right pass swaps every marker for its address.
 */
#include "window/page.hpp"

#include <algorithm>
#include <array>
#include <cstdint>

#include "base/base64.hpp"

namespace mk {
namespace {

// Ties a marker in launcher.html to the embedded file whose data address replaces it.
struct Asset {
  std::string_view placeholder;
  std::string_view path;
  std::string_view mediaType;
};

constexpr std::array<Asset, 4> kAssets{{
    {"{{LOGO}}", "web/logo.webp", "image/webp"},
    {"{{HERO}}", "web/brell-night.webp", "image/webp"},
    {"{{STONE}}", "web/stone.webp", "image/webp"},
    {"{{CINZEL}}", "web/cinzel.woff2", "font/woff2"},
}};

}  // namespace

std::optional<std::string_view> embeddedFile(std::string_view path) {
  const auto files = embeddedFiles();
  // Binary search needs embeddedFiles() sorted by path; the equality check then rejects the
  // nearest larger path when there is no exact match.
  const auto it =
      std::lower_bound(files.begin(), files.end(), path,
                       [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return std::nullopt;
  return it->bytes;
}

std::string dataAddress(std::string_view mediaType, std::string_view bytes) {
  std::string out = "data:";
  out += mediaType;
  out += ";base64,";
  out += base64Encode(bytes);
  return out;
}

std::string replacePlaceholders(std::string_view text, std::span<const Placeholder> subs) {
  std::string out;
  out.reserve(text.size());
  std::size_t done = 0;  // text before this index is already in out
  std::size_t at = 0;    // where the next marker may start
  while (at < text.size()) {
    const Placeholder* hit = nullptr;
    for (const auto& sub : subs) {
      if (!sub.name.empty() && text.substr(at).starts_with(sub.name)) {
        hit = &sub;
        break;
      }
    }
    // With no marker here, the scan moves on one character, and the plain text is copied in one
    // piece only at the next hit or the end. For example, "a{{LOGO}}b" with LOGO as X gives a hit
    // at 1, so "a" is copied, then X, and at and done become 9; the final append adds "b", giving
    // "aXb".
    if (hit == nullptr) {
      ++at;
      continue;
    }
    out.append(text.substr(done, at - done));
    out += hit->value;
    at += hit->name.size();
    done = at;
  }
  out.append(text.substr(done));
  return out;
}

std::string page() {
  std::array<Placeholder, kAssets.size()> subs;
  for (std::size_t i = 0; i < kAssets.size(); ++i) {
    subs[i] = {kAssets[i].placeholder,
               dataAddress(kAssets[i].mediaType, embeddedFile(kAssets[i].path).value_or(""))};
  }
  return replacePlaceholders(embeddedFile("web/launcher.html").value_or(""), subs);
}

}  // namespace mk

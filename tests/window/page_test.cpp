/*
 * Tests the page assembly: marker replacement in one left-to-right pass, data addresses in padded
 * base64, the embedded copies of the web folder, and the final page. The page test inlines each
 * asset as a data address. It then reverses the replacement, swapping each address back for its
 * marker, and expects the original launcher.html byte for byte.
 */
#include "window/page.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <vector>

namespace mk {
namespace {

namespace fs = std::filesystem;

// The source tree's web/ folder, found from this file's own path.
fs::path sourceWeb() { return fs::path(MK_SOURCE_DIR) / "web"; }

// Reads in binary mode so the comparison with the embedded bytes sees no line-ending changes.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Steps one character past each hit, so overlapping matches count: "aaa" holds "aa" twice.
std::size_t count(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (auto at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
  return n;
}

TEST(ReplacePlaceholders, OnePassLeftToRight) {
  // The last entry has an empty name, and the cases show that it never matches.
  const std::vector<Placeholder> subs = {
      {"{{A}}", "alpha"}, {"{{B}}", "{{A}}"}, {"{{AB}}", "long"}, {"", "never"}};
  // "{{{A}}}" gives "{alpha}": no marker starts at the first brace, so the scan moves on one
  // character and finds "{{A}}". "{{AB}}" is not read as "{{A}}" followed by "B}}".
  struct Case {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {"no markers {{ here }} {A}", "no markers {{ here }} {A}"},
      {"x{{A}}y", "xalphay"},
      {"{{A}}{{A}}", "alphaalpha"},
      // an inserted value is not searched again, even when it spells a marker
      {"{{B}}", "{{A}}"},
      {"{{B}}}}", "{{A}}}}"},
      {"{{{A}}}", "{alpha}"},
      {"{{AB}}", "long"},
      {"{{UNKNOWN}} {{A", "{{UNKNOWN}} {{A"},
  };
  for (const auto& c : cases) EXPECT_EQ(replacePlaceholders(c.in, subs), c.want) << c.in;
}

TEST(DataAddress, StandardPaddedBase64) {
  struct Case {
    std::string_view bytes;
    std::string_view want;
  } cases[] = {
      {"", "data:image/webp;base64,"},
      {"f", "data:image/webp;base64,Zg=="},
      {"fo", "data:image/webp;base64,Zm8="},
      {"foo", "data:image/webp;base64,Zm9v"},
      {"foobar", "data:image/webp;base64,Zm9vYmFy"},
      {std::string_view("\xfb\xff\x00\x3e", 4), "data:image/webp;base64,+/8APg=="},
  };
  for (const auto& c : cases) EXPECT_EQ(dataAddress("image/webp", c.bytes), c.want);
}

TEST(EmbeddedFiles, SameBytesAsTheWebFolder) {
  std::map<std::string, std::string> onDisk;
  const fs::path web = sourceWeb();
  ASSERT_TRUE(fs::is_directory(web)) << web.string();
  for (const auto& entry : fs::recursive_directory_iterator(web)) {
    // The "web/" prefix makes a dotted entry at the top level contain "/." as well, so dot files
    // at every depth are skipped.
    const std::string rel = "web/" + fs::relative(entry.path(), web).generic_string();
    if (!entry.is_regular_file() || rel.find("/.") != std::string::npos) continue;
    onDisk[rel] = slurp(entry.path());
  }
  std::map<std::string, std::string> embedded;
  for (const auto& f : embeddedFiles()) embedded[std::string(f.path)] = std::string(f.bytes);
  // Equal sizes together with the loop below mean that nothing is embedded except the folder's
  // regular, undotted files.
  EXPECT_EQ(embedded.size(), onDisk.size());
  for (const auto& [path, bytes] : onDisk) {
    ASSERT_TRUE(embedded.contains(path)) << path;
    EXPECT_TRUE(embedded[path] == bytes) << path << " differs from the source";
    const auto found = embeddedFile(path);
    ASSERT_TRUE(found.has_value()) << path;
    EXPECT_TRUE(*found == bytes) << path;
  }
  EXPECT_FALSE(embeddedFile("web/missing.webp").has_value());
  // Lookups need the "web/" prefix, so a bare file name is not found.
  EXPECT_FALSE(embeddedFile("launcher.html").has_value());
}

TEST(Page, InlinesEachAssetOnceAndLeavesTheRestAlone) {
  const std::string html(embeddedFile("web/launcher.html").value_or(""));
  ASSERT_FALSE(html.empty());
  const std::string assembled = page();

  struct Asset {
    std::string_view placeholder, path, type;
  } assets[] = {
      {"{{LOGO}}", "web/logo.webp", "image/webp"},
      {"{{HERO}}", "web/brell-night.webp", "image/webp"},
      {"{{STONE}}", "web/stone.webp", "image/webp"},
      {"{{CINZEL}}", "web/cinzel.woff2", "font/woff2"},
  };
  std::vector<Placeholder> back;
  for (const auto& a : assets) {
    // Each marker appears once in the template and not at all in the result, so every asset is
    // inlined exactly once.
    EXPECT_EQ(count(html, a.placeholder), 1u) << a.placeholder;
    EXPECT_EQ(count(assembled, a.placeholder), 0u) << a.placeholder;
    const auto bytes = embeddedFile(a.path);
    ASSERT_TRUE(bytes.has_value() && !bytes->empty()) << a.path;
    const std::string address = dataAddress(a.type, *bytes);
    EXPECT_EQ(count(assembled, address), 1u) << a.path;
    // Only the marker is known here. The name is filled in below with the asset's data address, so
    // the replacement runs from address to marker.
    back.push_back({"", std::string(a.placeholder)});
  }
  // Putting the markers back where the addresses are gives the page byte for byte.
  std::vector<std::string> addresses;
  for (const auto& a : assets) addresses.push_back(dataAddress(a.type, *embeddedFile(a.path)));
  for (std::size_t i = 0; i < back.size(); ++i) back[i].name = addresses[i];
  // Any change the page makes outside the four markers would make this comparison fail.
  EXPECT_TRUE(replacePlaceholders(assembled, back) == html);
}

}  // namespace
}  // namespace mk

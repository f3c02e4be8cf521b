// The case rule against the Unicode data Debian ships (unicode-data, installed by scripts/setup):
// every simple case mapping keeps the key, and a key is its own key, for every code point.
#include <gtest/gtest.h>

#include <charconv>
#include <fstream>
#include <string>
#include <vector>

#include "base/text.hpp"

namespace mk {
namespace {

constexpr const char* kUnicodeFolder = "/usr/share/unicode/";

// The fields of each data line of a Unicode data file, comments dropped.
std::vector<std::vector<std::string>> readData(const std::string& name) {
  std::vector<std::vector<std::string>> rows;
  std::ifstream in(kUnicodeFolder + name);
  EXPECT_TRUE(in) << "scripts/setup installs " << kUnicodeFolder << name;
  for (std::string line; std::getline(in, line);) {
    line = line.substr(0, line.find('#'));
    if (line.find(';') == std::string::npos) continue;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      std::size_t end = line.find(';', start);
      fields.emplace_back(trimSpace(line.substr(start, end - start)));
      if (end == std::string::npos) break;
      start = end + 1;
    }
    rows.push_back(std::move(fields));
  }
  return rows;
}

char32_t codePoint(const std::string& hex) {
  std::uint32_t v = 0;
  std::from_chars(hex.data(), hex.data() + hex.size(), v, 16);
  return v;
}

TEST(FoldCase, EverySimpleMappingOfTheUnicodeDataKeepsTheKey) {
  int mappings = 0;
  auto sameKey = [&](char32_t c, const std::string& mapped, const char* which) {
    if (mapped.empty()) return;
    ++mappings;
    EXPECT_EQ(foldRune(c), foldRune(codePoint(mapped)))
        << which << " of U+" << std::hex << static_cast<std::uint32_t>(c);
  };
  for (const auto& f : readData("UnicodeData.txt")) {
    ASSERT_GE(f.size(), 15u);
    const char32_t c = codePoint(f[0]);
    sameKey(c, f[12], "upper case");
    sameKey(c, f[13], "lower case");
    sameKey(c, f[14], "title case");
    EXPECT_EQ(foldRune(foldRune(c)), foldRune(c)) << std::hex << static_cast<std::uint32_t>(c);
  }
  for (const auto& f : readData("CaseFolding.txt")) {
    ASSERT_GE(f.size(), 3u);
    if (f[1] == "C" || f[1] == "S") sameKey(codePoint(f[0]), f[2], "simple folding");
  }
  EXPECT_GT(mappings, 4000);  // the files were read, not found empty
}

}  // namespace
}  // namespace mk

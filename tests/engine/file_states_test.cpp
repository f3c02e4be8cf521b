#include "engine/file_states.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>

#include "platform/file.hpp"
#include "support/temp_dir.hpp"

namespace mk {
namespace {

const std::string kA(64, 'a'), kB(64, 'b');

std::string entry(std::string_view path, std::int64_t size, std::int64_t mtime,
                  std::string_view digest) {
  return "\"" + std::string(path) + "\":{\"size\":" + std::to_string(size) +
         ",\"mtime\":" + std::to_string(mtime) + ",\"sha256\":\"" + std::string(digest) + "\"}";
}

TEST(FileStateDecode, WrittenAndOtherFormsGiveTheSameEntries) {
  const FileStateList ab = {{"a", {1, -5, kA}}, {"b/c", {2, 1700000000123456789, kB}}};
  struct Case {
    std::string text;
    std::optional<FileStateList> want;
  };
  const std::vector<Case> cases = {
      {"{" + entry("a", 1, -5, kA) + "," + entry("b/c", 2, 1700000000123456789, kB) + "}", ab},
      {"{ " + entry("a", 1, -5, kA) + ",\n" + entry("b/c", 2, 1700000000123456789, kB) + " }\n",
       ab},
      // Out of order, and a path listed twice: the later entry counts.
      {"{" + entry("b/c", 9, 9, kA) + "," + entry("a", 1, -5, kA) + "," +
           entry("b/c", 2, 1700000000123456789, kB) + "}",
       ab},
      {"{" + entry("b/c", 9, 9, kA) + ", " + entry("a", 1, -5, kA) + "," +
           entry("b/c", 2, 1700000000123456789, kB) + "}",
       ab},
      {"{}", FileStateList{}},
      {"null", FileStateList{}},
      {R"({"x\u0026y":null})", FileStateList{{"x&y", {}}}},
      {R"({"a":{"SIZE":3,"mtime":0,"sha256":""}})", FileStateList{{"a", {3, 0, ""}}}},
      {"{" + entry("a", 0, -9223372036854775807, "") + "}",
       FileStateList{{"a", {0, -9223372036854775807, ""}}}},
      {R"({"a":{"size":"1"}})", std::nullopt},
      {R"({"a":{"size":1.5,"mtime":0,"sha256":""}})", std::nullopt},
      {R"({"a":{"size":01,"mtime":0,"sha256":""}})", std::nullopt},
      {R"({"a":{"size":9223372036854775808,"mtime":0,"sha256":""}})", std::nullopt},
      {R"({"a":[]})", std::nullopt},
      {"{" + entry("a", 1, 1, kA) + "}x", std::nullopt},
      {"{" + entry("a", 1, 1, kA), std::nullopt},
      {"[]", std::nullopt},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    EXPECT_EQ(decodeState(c.text), c.want) << c.text;
    ASSERT_FALSE(writeFile(dir / "state.json", c.text));
    EXPECT_EQ(readState(dir / "state.json"), c.want) << c.text;
  }
  EXPECT_EQ(decodeState(encodeState(ab)), ab);
}

// A digest is kept as bytes: only the lower-case text the launcher writes survives, and an
// entry whose text is anything else matches no file, so that file is hashed again.
TEST(PackedDigest, KeepsLowerCaseHexOnlyAndMatchesOnlyItsOwnText) {
  const std::string hex = "0123456789abcdef" + std::string(47, 'e') + "f";
  const PackedDigest d(hex);
  EXPECT_EQ(d.hex(), hex);
  EXPECT_TRUE(d.matches(hex));
  std::string other = hex;
  other[63] = 'e';
  struct Case {
    std::string text;
    bool kept;
  };
  for (const Case& c : std::vector<Case>{{"", false},
                                         {std::string(64, 'A'), false},
                                         {std::string(63, 'a'), false},
                                         {std::string(65, 'a'), false},
                                         {std::string(63, 'a') + "g", false},
                                         {other, true}}) {
    const PackedDigest p(c.text);
    EXPECT_EQ(p.hex(), c.kept ? c.text : "") << c.text;
    EXPECT_EQ(p.matches(c.text), c.kept) << c.text;
    EXPECT_FALSE(d.matches(c.text)) << c.text;
    EXPECT_FALSE(p.matches(hex)) << c.text;
  }
  // A cache entry written with another text reads back without it.
  EXPECT_EQ(decodeState(R"({"a":{"size":1,"mtime":2,"sha256":"ABC"}})"),
            (FileStateList{{"a", {1, 2, {}}}}));
}

// From a file the written form is read a window at a time: entries fall across the window's
// edges at every offset, and one entry is longer than the window keeps ahead.
TEST(FileStateDecode, AFileIsReadInPiecesAsIfWhole) {
  test::TempDir dir;
  std::map<std::string, FileState> entries;
  for (int i = 0; i < 9000; ++i) {
    std::string path = "data/" + std::string(static_cast<std::size_t>(i % 97), 'p') + "/" +
                       std::to_string(100000 + i);
    entries.emplace(path, FileState{i, 1700000000000000000 + i, i % 2 ? kA : kB});
  }
  entries.emplace("z/" + std::string(70 << 10, 'l'), FileState{1, 2, kA});
  const FileStateList list(entries.begin(), entries.end());
  const std::string text = encodeState(list);
  ASSERT_GT(text.size(), 1u << 20);
  struct Case {
    const char* name;
    std::string text;
    std::optional<FileStateList> want;
  } cases[] = {
      {"whole", text, list},
      {"cut short", text.substr(0, text.size() / 2), std::nullopt},
      {"a space near the end", text.substr(0, text.size() - 1) + " }", list},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_FALSE(writeFile(dir / "state.json", c.text));
    EXPECT_TRUE(readState(dir / "state.json") == c.want);
  }
  EXPECT_EQ(readState(dir / "missing.json"), std::nullopt);
}

// The cache against a plain map, through recording, forgetting and reviving paths between
// settles of the sorted list.
TEST(FileStateCache, AgreesWithAMapThroughChanges) {
  FileStateCache cache("unused-state.json");
  std::map<std::string, FileState> model;
  std::mt19937 rng(7);
  auto check = [&] {
    FileStateList want(model.begin(), model.end());
    ASSERT_EQ(cache.entries(), want);
    EXPECT_EQ(cache.empty(), model.empty());
  };
  for (int step = 0; step < 3000; ++step) {
    std::string path = "p" + std::to_string(rng() % 60);
    switch (rng() % 4) {
      case 0:
      case 1: {
        FileState fs{static_cast<std::int64_t>(step), step * 3LL, step % 2 ? kA : kB};
        cache.set(path, fs);
        model[path] = fs;
        break;
      }
      case 2:
        cache.erase(path);
        model.erase(path);
        break;
      default:
        if (rng() % 8 == 0) check();
    }
    const FileState* got = cache.find(path);
    auto want = model.find(path);
    ASSERT_EQ(got != nullptr, want != model.end()) << path << " at step " << step;
    if (got != nullptr) {
      EXPECT_EQ(*got, want->second);
    }
    if (step == 1500) {
      cache.clear();
      model.clear();
    }
  }
  check();
}

}  // namespace
}  // namespace mk

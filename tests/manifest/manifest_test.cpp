#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace mk::manifest {
namespace {

const std::string kH(64, 'a');  // a well-formed digest

// A manifest with the given "files" JSON and exe.
std::string doc(const std::string& files, const std::string& exe = R"("exe":"bin/game.exe",)") {
  return "{" + exe + R"("version":"1","files":)" + files + "}";
}
std::string file(const std::string& path, long long size, const std::string& hash,
                 const std::string& chunks = "") {
  std::string s = R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
                  hash + "\"";
  if (!chunks.empty()) s += R"(,"chunks":)" + chunks;
  return s + "}";
}
std::string chunk(long long size, const std::string& hash) {
  return R"({"size":)" + std::to_string(size) + R"(,"sha256":")" + hash + "\"}";
}

TEST(Parse, ChecksInOrderAndReportsTheFirstFailure) {
  const std::string h63(63, 'a'), h65(65, 'a');
  struct Case {
    std::string json;
    std::string want;  // exact error text; empty for a valid manifest
  } cases[] = {
      {doc("[]"), ""},
      {doc("null"), ""},
      {R"({"exe":"g.exe"})", ""},
      {doc("[" + file("a", 5, kH) + "]"), ""},
      {doc("[" + file("a", 5, kH, "[]") + "]"), ""},
      {doc("[" + file("a", 0, kH) + "]"), ""},
      {doc("[" + file("a", 5, std::string(64, 'A')) + "]"), ""},
      {doc("[" + file("a", 5, kH, "[" + chunk(2, kH) + "," + chunk(3, kH) + "]") + "]"), ""},
      // Duplicate paths and an empty version are accepted.
      {R"({"version":"","exe":"x","files":[)" + file("a", 1, kH) + "," + file("a", 1, kH) + "]}",
       ""},
      {doc("[" + file("a", 0, kH, "[" + chunk(1, kH) + "]") + "]"),
       "chunks of a add up to 1, not 0"},
      {doc("[" + file("a", 5, kH, "[" + chunk(2, kH) + "]") + "]"),
       "chunks of a add up to 2, not 5"},
      {doc("[" + file("a", 5, kH, "[" + chunk(0, kH) + "]") + "]"), "bad chunk in a"},
      {doc("[" + file("a", 5, kH, "[" + chunk(-1, kH) + "]") + "]"), "bad chunk in a"},
      {doc("[" + file("a", 5, kH, "[" + chunk(5, h63) + "]") + "]"), "bad chunk in a"},
      {doc("[" + file("a", 5, kH, "[" + chunk(5, h65) + "]") + "]"), "bad chunk in a"},
      // A sum past the signed 64-bit range can never match a size.
      {doc("[" + file("a", 5, kH, "[" + chunk(INT64_MAX, kH) + "," + chunk(6, kH) + "]") + "]"),
       "bad chunk in a"},
      {doc("[" + file("a", 5, "") + "]"), "bad hash for a"},
      {doc("[" + file("a", 5, h63) + "]"), "bad hash for a"},
      {doc("[" + file("a", 5, h65) + "]"), "bad hash for a"},
      // The path is checked before the digest, the digest before the chunks.
      {doc("[" + file("../a", 5, "") + "]"), R"(unsafe path in manifest: "../a")"},
      {doc("[" + file("a", 5, "x", "[" + chunk(0, kH) + "]") + "]"), "bad hash for a"},
      {doc(R"([{"size":1,"sha256":")" + kH + "\"}]"), R"(unsafe path in manifest: "")"},
      {doc(R"([null])"), R"(unsafe path in manifest: "")"},
      {doc(R"([)" + file("a\\\\b", 1, kH) + "]"), R"(unsafe path in manifest: "a\\b")"},
      {doc(R"([)" + file("a\\n/..", 1, kH) + "]"), R"(unsafe path in manifest: "a\n/..")"},
      {doc("[" + file("ok", 1, kH) + "," + file("b1", 1, "") + "," + file("b2", 1, "") + "]"),
       "bad hash for b1"},
      // The exe is checked only after every file passed.
      {doc("[]", R"("exe":"",)"), R"(unsafe exe path: "")"},
      {doc("[]", ""), R"(unsafe exe path: "")"},
      {doc("[]", R"("exe":"C:/game.exe",)"), R"(unsafe exe path: "C:/game.exe")"},
      {doc("[" + file("/a", 1, kH) + "]", ""), R"(unsafe path in manifest: "/a")"},
      {"null", R"(unsafe exe path: "")"},
  };
  for (const auto& c : cases) {
    auto m = parse(c.json);
    if (c.want.empty()) {
      EXPECT_TRUE(m.has_value()) << c.json << "\n" << m.error().text();
    } else {
      ASSERT_FALSE(m.has_value()) << c.json;
      EXPECT_EQ(m.error().text(), c.want) << c.json;
    }
  }
}

TEST(Parse, RefusesWhatDoesNotDecode) {
  const std::string file = R"({"exe":"g","files":[{"path":"a","sha256":")" + kH + R"(","size":)";
  const char* cases[] = {
      "",
      "{",
      "[]",
      "5",
      R"({"exe":"g"} {})",
      R"({"exe":5})",
      R"({"version":true,"exe":"g"})",
      R"({"exe":"g","args":"x"})",
      R"({"exe":"g","args":[1]})",
      R"({"exe":"g","notes":{}})",
      R"({"exe":"g","launcher":[]})",
      R"({"exe":"g","launcher":{"size":"1"}})",
      R"({"exe":"g","history":[5]})",
      R"({"exe":"g","history":[{"notes":[true]}]})",
      R"({"exe":"g","files":{}})",
      R"({"exe":"g","files":[[]]})",
      R"({"exe":"g","files":[{"path":"a","size":1,"sha256":"x","chunks":{}}]})",
      R"({"exe":"g","files":[{"path":"a","size":1,"sha256":"x","chunks":[{"size":1.5}]}]})",
  };
  for (const char* c : cases) {
    auto m = parse(c);
    EXPECT_FALSE(m.has_value()) << c;
  }
  // Sizes must be integers that fit in signed 64 bits.
  for (const char* size : {"1.0", "1e3", "\"5\"", "true", "[]", "9223372036854775808",
                           "18446744073709551615", "-9223372036854775809"}) {
    auto m = parse(file + size + "}]}");
    ASSERT_FALSE(m.has_value()) << size;
    EXPECT_EQ(m.error().text().rfind("decode manifest: files[0]: ", 0), 0u) << m.error().text();
  }
  for (const char* size : {"9223372036854775807", "-9223372036854775808", "0"}) {
    auto m = parse(file + size + "}]}");
    ASSERT_TRUE(m.has_value()) << size;
    EXPECT_EQ(std::to_string(m->files[0].size), size);
  }
}

TEST(Parse, DeepNestingIsAnErrorNotACrash) {
  std::string deep(200000, '[');
  EXPECT_FALSE(parse(deep).has_value());
  std::string wrapped =
      R"({"exe":"g","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  EXPECT_TRUE(parse(wrapped).has_value());
}

TEST(Parse, KeysMatchExactlyFirstThenIgnoringCase) {
  auto m = parse(R"({"Exe":"B","exe":"a","VERSION":"v","Files":[{"PATH":"p","Size":3,
      "Sha256":")" +
                 kH + R"(","extra":[1,{"x":null}]}],"unknown":{"files":5},
      "launcher":null,"date":null,"args":null,"notes":["n",null]})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->exe, "a");
  EXPECT_EQ(m->version, "v");
  ASSERT_EQ(m->files.size(), 1u);
  EXPECT_EQ(m->files[0], (File{"p", 3, kH, {}}));
  EXPECT_FALSE(m->launcher.has_value());
  EXPECT_EQ(m->date, "");
  EXPECT_TRUE(m->args.empty());
  EXPECT_EQ(m->notes, (std::vector<std::string>{"n", ""}));

  // Only the member in force is decoded: a wrong type in one that is replaced or ignored
  // does not matter, and a replaced list does not leave its elements behind.
  struct Case {
    std::string json;
    bool ok;
  } cases[] = {
      {R"({"EXE":5,"exe":"g"})", true},
      {R"({"exe":"g","Exe":5})", true},
      {R"({"exe":"g","exe":5})", true},
      {R"({"Exe":"g","EXE":5})", false},
      {R"({"exe":"g","Files":[{"path":1}],"files":[]})", true},
      {R"({"exe":"g","files":[],"FILES":{"x":1}})", true},
      {R"({"exe":"g","launcher":{"Size":"x","size":1}})", true},
      {R"({"exe":"g","launcher":{"size":1,"SIZE":1.5}})", true},
      {R"({"exe":"g","launcher":{"SIZE":1.5}})", false},
      {R"({"exe":"g","history":[{"version":"1","Version":[]}]})", true},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.json).has_value(), c.ok) << c.json;
  auto replaced = parse(R"({"exe":"g","Files":[null],"files":[],"Args":["a"],"ARGS":["b"]})");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->args, std::vector<std::string>{"b"});
  EXPECT_FALSE(parse(R"({"exe":"g","FILES":[null]})").has_value()) << "an empty path";
}

TEST(Parse, NamesWhereADecodingErrorIs) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"([1])", "decode manifest: cannot read array as manifest"},
      {R"({"version":1})", R"(decode manifest: cannot read number as "version")"},
      {R"({"files":[{},{"size":1.5}]})",
       R"(decode manifest: files[1]: number for "size" is not a 64-bit integer)"},
      {R"({"files":[{"chunks":[{},{"sha256":{}}]}]})",
       R"(decode manifest: files[0]: chunks[1]: cannot read object as "sha256")"},
      {R"({"history":[{}, "x"]})", "decode manifest: history[1]: cannot read string as release"},
      {R"({"launcher":{"size":true}})", R"(decode manifest: launcher: cannot read bool as "size")"},
      {R"({"args":["a",["b"]]})", R"(decode manifest: cannot read array in "args")"},
      // The first problem in field order is the one reported.
      {R"({"files":5,"version":1})", R"(decode manifest: cannot read number as "version")"},
      {"{\"exe\":\"g\"}\0{}", "invalid JSON at offset 11: NUL byte"},
  };
  for (const auto& c : cases) {
    auto m = parse(std::string_view(c.json, std::strlen(c.json) + (c.want[0] == 'i' ? 3 : 0)));
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().text(), c.want);
  }
  EXPECT_EQ(parse("{").error().text().rfind("invalid JSON at offset 1: ", 0), 0u);
}

// Expects parse to refuse json with exactly want, or to accept it when want is empty.
void expectParse(const std::string& json, const std::string& want) {
  auto m = parse(json);
  if (want.empty()) {
    EXPECT_TRUE(m.has_value()) << json << "\n" << m.error().text();
  } else {
    ASSERT_FALSE(m.has_value()) << json;
    EXPECT_EQ(m.error().text(), want) << json;
  }
}

TEST(ManifestCheck, BoundsTheListsWhateverTheTextSays) {
  // Every element of every list counts: texts, records and nulls, at any depth.
  auto many = [](const std::string& element, std::size_t n) {
    std::string out = "[";
    out.reserve(n * (element.size() + 1) + 2);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += element;
    }
    return out + "]";
  };
  const std::string over = "decode manifest: more than 1048576 entries in its lists";
  const std::size_t half = kMaxListEntries / 2;
  expectParse(R"({"exe":"g","notes":)" + many("null", kMaxListEntries) + "}", "");
  expectParse(R"({"exe":"g","args":)" + many("\"\"", half) + R"(,"history":[{"notes":)" +
                  many("null", half) + "}]}",
              over);
  expectParse(R"({"exe":"g","files":[{"chunks":)" + many("{}", kMaxListEntries) + "}]}", over);
}

Manifest fullManifest() {
  Manifest m;
  m.version = "1.2 <beta>";
  m.exe = "bin/game.exe";
  m.args = {"-fullscreen", "a b"};
  m.launcher = manifest::Launcher{1234, kH};
  m.date = "2024-05-01";
  m.notes = {"Fixed & improved", "line\nbreak"};
  m.history = {Release{"1.1", "", {"old"}}, Release{"1.0", "2024-01-01", {}}};
  m.files = {File{"bin/game.exe", 10, kH, {}},
             File{"data/big.pak", 5, kH, {Chunk{2, kH}, Chunk{3, std::string(64, 'b')}}}};
  return m;
}

TEST(Encode, WritesRecordOrderAndLeavesOutEmptyOptionalKeys) {
  Manifest m;
  m.version = "2";
  m.exe = "g.exe";
  m.history = {Release{"1", "", {}}};
  m.files = {File{"a", 0, "h", {}}};
  EXPECT_EQ(encode(m),
            "{\n"
            "  \"version\": \"2\",\n"
            "  \"exe\": \"g.exe\",\n"
            "  \"history\": [\n"
            "    {\n"
            "      \"version\": \"1\"\n"
            "    }\n"
            "  ],\n"
            "  \"files\": [\n"
            "    {\n"
            "      \"path\": \"a\",\n"
            "      \"size\": 0,\n"
            "      \"sha256\": \"h\"\n"
            "    }\n"
            "  ]\n"
            "}");
  Manifest empty;
  EXPECT_EQ(encode(empty, false), R"({"version":"","exe":"","files":[]})");
  m.launcher = manifest::Launcher{7, "d"};
  m.files[0].chunks = {Chunk{1, "c"}};
  EXPECT_EQ(encode(m, false),
            R"({"version":"2","exe":"g.exe","launcher":{"size":7,"sha256":"d"},)"
            R"("history":[{"version":"1"}],"files":[{"path":"a","size":0,"sha256":"h",)"
            R"("chunks":[{"size":1,"sha256":"c"}]}]})");
}

TEST(Encode, RoundTripsThroughParse) {
  Manifest m = fullManifest();
  for (bool indent : {true, false}) {
    std::string text = encode(m, indent);
    EXPECT_EQ(text.find('<'), std::string::npos) << "markup characters are escaped";
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(SafePath, AcceptsOnlyPlainRelativePaths) {
  for (const char* p : {"bin/game.exe", "a.b/c", "x", "...", ".x", "x.", "a/b/c/d", "a b/c"}) {
    EXPECT_TRUE(safePath(p)) << p;
  }
  for (const char* p : {"", "/x", "a\\b", "C:x", "a:b", "a//b", "a/", "./a", "a/./b", "a/../b",
                        "..", ".", "/", "a/..", "../a", "x/.", "c:\\x"}) {
    EXPECT_FALSE(safePath(p)) << p;
  }
}

TEST(NotesSince, WalksHistoryBackToTheSeenVersion) {
  Manifest m;
  m.version = "3";
  m.notes = {"N3"};
  m.history = {Release{"2", "", {"N2"}}, Release{"1", "", {}}, Release{"0", "d0", {"N0"}}};
  auto versions = [](const std::vector<Release>& rs) {
    std::vector<std::string> v;
    for (const auto& r : rs) v.push_back(r.version);
    return v;
  };
  using V = std::vector<std::string>;
  struct Case {
    std::string seen;
    V want;
  } cases[] = {
      {"3", {}},         {"2", {"3"}},           {"1", {"3", "2"}},
      {"0", {"3", "2"}}, {"?", {"3", "2", "0"}}, {"5", {"3", "2", "0"}},
      {"", {"3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(versions(m.notesSince(c.seen)), c.want) << c.seen;

  // Entries carry their own date and notes.
  auto all = m.notesSince("?");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2], (Release{"0", "d0", {"N0"}}));

  m.notes.clear();
  EXPECT_EQ(versions(m.notesSince("2")), V{});
  EXPECT_EQ(versions(m.notesSince("")), V{});
  EXPECT_EQ(versions(m.notesSince("?")), (V{"2", "0"}));
}

}  // namespace
}  // namespace mk::manifest

/*
 * Checks the manifest module through table-driven gtest cases: parse turns JSON text into a
 * Manifest and then runs its checks, encode writes a Manifest back, safePath judges a single path,
 * and notesSince picks release notes. Most tests build texts with the small doc, file and chunk
 * helpers and compare the exact error text, so the order in which parse checks things is pinned
 * down as well as whether it fails. Several tests feed one text through both the one-pass and the
 * event decoder, or through encode and parse, and require identical records. Shared constants such
 * as kMinChunk, kMaxChunk and kMaxListEntries come from the included headers.
 */
#include "manifest/manifest.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "manifest/chunks.hpp"

namespace mk::manifest {
namespace {

// Sixty-four lower-case hex characters pass every digest check, so a case can vary one field while
// all other digests stay valid.
const std::string kH(64, 'a');  // a well-formed digest

// A manifest with the given "files" JSON and exe.
std::string doc(const std::string& files, const std::string& exe = R"("exe":"bin/game.exe",)") {
  // The exe argument carries its own trailing comma, so passing "" drops the member entirely. For
  // example, doc("[]") yields {"exe":"bin/game.exe","version":"1","files":[]}.
  return "{" + exe + R"("version":"1","files":)" + files + "}";
}
// The path and hash are pasted into the JSON string unescaped, so callers write JSON escapes
// themselves. The C++ literal "a\\\\b" becomes a\\b in the text and decodes to a\b.
std::string file(const std::string& path, long long size, const std::string& hash,
                 const std::string& chunks = "") {
  std::string s = R"({"path":")" + path + R"(","size":)" + std::to_string(size) + R"(,"sha256":")" +
                  hash + "\"";
  // With no chunks text the "chunks" key is left out altogether, which is a different input from
  // "chunks":[]. The first table accepts both.
  if (!chunks.empty()) s += R"(,"chunks":)" + chunks;
  return s + "}";
}
// The digest is pasted raw like in file, so malformed digests of any length can be produced.
std::string chunk(long long size, const std::string& hash) {
  return R"({"size":)" + std::to_string(size) + R"(,"sha256":")" + hash + "\"}";
}

// Each case pairs a whole text with the one error expected. Several cases are invalid in two ways,
// so the expected text also shows which check runs first.
TEST(Parse, ChecksInOrderAndReportsTheFirstFailure) {
  // One digest is a character too short and one a character too long, to test both sides of the
  // 64-digit length.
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
      {doc("[" +
           file("a", kMinChunk + 3, kH, "[" + chunk(kMinChunk, kH) + "," + chunk(3, kH) + "]") +
           "]"),
       ""},
      // An empty version is accepted.
      {R"({"version":"","exe":"x","files":[)" + file("a", 1, kH) + "]}", ""},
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
  // Each case is independent, and a failing one reports its text and continues with the next.
  for (const auto& c : cases) {
    auto m = parse(c.json);
    if (c.want.empty()) {
      // gtest evaluates the streamed message only when the expectation fails, so m.error() is read
      // only when m holds no value.
      EXPECT_TRUE(m.has_value()) << c.json << "\n" << m.error().text();
    } else {
      // ASSERT stops the test before m.error() would be read from a successful result.
      ASSERT_FALSE(m.has_value()) << c.json;
      EXPECT_EQ(m.error().text(), c.want) << c.json;
    }
  }
}

// Texts that are not JSON, or whose values have the wrong JSON type for their member, must be
// refused at decoding. This is separate from the checks that run afterwards.
TEST(Parse, RefusesWhatDoesNotDecode) {
  // The prefix ends just after "size":, so each candidate size is spliced in and the text closed
  // with "}]}".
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
    // rfind with start position 0 is a prefix test. Only the location part of the message is
    // fixed, not the wording that follows it.
    auto m = parse(file + size + "}]}");
    ASSERT_FALSE(m.has_value()) << size;
    EXPECT_EQ(m.error().text().rfind("decode manifest: files[0]: ", 0), 0u) << m.error().text();
  }
  // The exact signed 64-bit limits and zero are accepted.
  for (const char* size : {"9223372036854775807", "-9223372036854775808", "0"}) {
    auto m = parse(file + size + "}]}");
    ASSERT_TRUE(m.has_value()) << size;
    // Converting back with to_string must give the same digits, so for example
    // -9223372036854775808 survives exactly.
    EXPECT_EQ(std::to_string(m->files[0].size), size);
  }
}

// 200000 unclosed brackets must produce an error result, not exhaust the stack.
TEST(Parse, DeepNestingIsAnErrorNotACrash) {
  std::string deep(200000, '[');
  EXPECT_FALSE(parse(deep).has_value());
  std::string wrapped =
      R"({"exe":"g","x":)" + std::string(200000, '[') + std::string(200000, ']') + "}";
  // The same depth, closed properly inside an unknown member, is accepted, so depth alone is not
  // refused here.
  EXPECT_TRUE(parse(wrapped).has_value());
}

TEST(Parse, KeysMatchExactlyFirstThenIgnoringCase) {
  // "Exe" appears before the exact "exe", and PATH, Size and Sha256 differ from the record keys
  // only in case. The exact key wins, and the case-insensitive ones still fill their fields.
  auto m = parse(R"({"Exe":"B","exe":"a","VERSION":"v","Files":[{"PATH":"p","Size":3,
      "Sha256":")" +
                 kH + R"(","extra":[1,{"x":null}]}],"unknown":{"files":5},
      "launcher":null,"date":null,"args":null,"notes":["n",null]})");
  ASSERT_TRUE(m.has_value()) << m.error().text();
  EXPECT_EQ(m->exe, "a");
  EXPECT_EQ(m->version, "v");
  ASSERT_EQ(m->files.size(), 1u);
  // Only path, size and digest are filled; the unknown "extra" array leaves no trace.
  EXPECT_EQ(m->files[0], (File{"p", 3, kH, {}}));
  EXPECT_FALSE(m->launcher.has_value());
  // A null date leaves the string empty rather than failing.
  EXPECT_EQ(m->date, "");
  EXPECT_TRUE(m->args.empty());
  // A null element inside notes becomes an empty string.
  EXPECT_EQ(m->notes, (std::vector<std::string>{"n", ""}));

  // Only the member in force is decoded: a wrong type in one that is replaced or ignored
  // does not matter, and a replaced list does not leave its elements behind.
  struct Case {
    // The text includes an unknown mix of exact, duplicate and case-variant keys.
    std::string json;
    // This is whether parse should succeed, since only the type of the member in force can cause a
    // failure.
    bool ok;
  } cases[] = {
      {R"({"EXE":5,"exe":"g"})", true},
      {R"({"exe":"g","Exe":5})", true},
      {R"({"exe":"g","exe":5})", true},
      {R"({"Exe":"g","EXE":5})", false},
      {R"({"exe":"g","Files":[{"path":1}],"files":[]})", true},
      {R"({"exe":"g","files":[],"FILES":{"x":1}})", true},
      {R"({"exe":"g","launcher":{"Size":"x","size":1,"sha256":")" + kH + R"("}})", true},
      {R"({"exe":"g","launcher":{"size":1,"SIZE":1.5,"sha256":")" + kH + R"("}})", true},
      {R"({"exe":"g","launcher":{"SIZE":1.5}})", false},
      {R"({"exe":"g","history":[{"version":"1","Version":[]}]})", true},
  };
  // By these cases, an exact key holds against any later key, exact or not. Among keys that match
  // only ignoring case, the later one replaces the earlier: "Exe":"g" followed by "EXE":5 fails.
  for (const auto& c : cases) EXPECT_EQ(parse(c.json).has_value(), c.ok) << c.json;
  // "Files":[null] is replaced by "files":[], so the null file is gone. "ARGS" replaces "Args", so
  // args ends up as just "b".
  auto replaced = parse(R"({"exe":"g","Files":[null],"files":[],"Args":["a"],"ARGS":["b"]})");
  ASSERT_TRUE(replaced.has_value());
  EXPECT_EQ(replaced->args, std::vector<std::string>{"b"});
  // With no exact key, the null element is decoded as a file with an empty path, which the path
  // check refuses.
  EXPECT_FALSE(parse(R"({"exe":"g","FILES":[null]})").has_value()) << "an empty path";
}

// Decoding errors name their position with a chain such as files[0]: chunks[1]:, followed by what
// was found and what was expected.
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
      {R"({"files":[{"chunks":[{"deltas":[{"base":"b"},{"size":"1"}]}]}]})",
       R"(decode manifest: files[0]: chunks[0]: deltas[1]: cannot read string as "size")"},
      {R"({"files":[{"chunks":[{"deltas":[7]}]}]})",
       "decode manifest: files[0]: chunks[0]: deltas[0]: cannot read number as delta"},
      {R"({"launcher":{"size":true}})", R"(decode manifest: launcher: cannot read bool as "size")"},
      {R"({"args":["a",["b"]]})", R"(decode manifest: cannot read array in "args")"},
      // The first problem in field order is the one reported.
      {R"({"files":5,"version":1})", R"(decode manifest: cannot read number as "version")"},
      {"{\"exe\":\"g\"}\0{}", "invalid JSON at offset 11: NUL byte"},
  };
  for (const auto& c : cases) {
    // strlen stops at the embedded NUL, so only the case whose expected text starts with 'i' gets
    // three more bytes. "{\"exe\":\"g\"}" is 11 bytes, and 11 + 3 takes in "\0{}", putting the NUL
    // at offset 11.
    auto m = parse(std::string_view(c.json, std::strlen(c.json) + (c.want[0] == 'i' ? 3 : 0)));
    ASSERT_FALSE(m.has_value()) << c.json;
    EXPECT_EQ(m.error().text(), c.want);
  }
  // A text cut off after "{" fails at offset 1; only the prefix is fixed.
  EXPECT_EQ(parse("{").error().text().rfind("invalid JSON at offset 1: ", 0), 0u);
}

// Expects parse to refuse json with exactly want, or to accept it when want is empty.
void expectParse(const std::string& json, const std::string& want) {
  // This is the same accept-or-exact-error rule as the first table, shared by the ManifestCheck
  // tests.
  auto m = parse(json);
  if (want.empty()) {
    // The error text is streamed only when the expectation fails, so it is read only from a failed
    // result.
    EXPECT_TRUE(m.has_value()) << json << "\n" << m.error().text();
  } else {
    // ASSERT stops before the error of a successful parse would be read.
    ASSERT_FALSE(m.has_value()) << json;
    EXPECT_EQ(m.error().text(), want) << json;
  }
}

// Texts in the form manifests are written in are decoded in one pass; everything else by the
// event decoder. An escaped unknown key at the front sends a text the long way, where it must
// come out the same: the same records, or the same error.
TEST(Parse, TheOnePassDecoderAgreesWithTheEventDecoder) {
  // The first chunk is exactly the chunker's minimum and the last is smaller. The sizes add up to
  // kMinChunk + 3, so both the sum check and the bounds check pass.
  const std::string chunked =
      "[" + chunk(kMinChunk, kH) + "," + chunk(3, std::string(64, 'b')) + "]";
  const std::string big = file("data/big.pak", kMinChunk + 3, kH, chunked);
  // More files than the decoder samples before it makes room for the list, the records after
  // them much longer or much shorter than the first.
  auto files = [&](int count, int longFrom, int longTo) {
    std::string list;
    for (int i = 0; i < count; ++i) {
      bool isLong = i >= longFrom && i < longTo;
      // For example, index 5 when short gives "s/5", and when long gives "l/" followed by 120 x's,
      // "/5".
      std::string path = (isLong ? "l/" + std::string(120, 'x') + "/" : "s/") + std::to_string(i);
      list += (i == 0 ? "[" : ",") +
              (isLong ? file(path, kMinChunk + 3, kH, chunked) : file(path, 1, kH));
    }
    return doc(list + "]");
  };
  // The first three texts are 1000-file lists whose long records come after the first 300, make up
  // the first 300, or are absent. This moves the point where record lengths change relative to the
  // first records.
  const std::string texts[] = {
      files(1000, 300, 1000),
      files(1000, 0, 300),
      files(1000, 0, 0),
      doc("[]"),
      doc("[" + file("bin/game.exe", 10, kH) + "," + big + "]"),
      R"( {"version":"1.2","exe":"g.exe","args":["-a","b c"],"launcher":{"size":5,"sha256":")" +
          kH + R"("},"date":"d","notes":["n1",""],"history":[{"version":"1.1","date":"x",)" +
          R"("notes":["old"]},{}],"files":[]} )",
      // Unknown members of every kind are skipped.
      doc("[" + file("a", 1, kH) + "]",
          R"("exe":"a","x":{"y":[1,-2,true,false,null,"s",{},[]]},"z":[],)"),
      R"({"exe":"a","files":[{"path":"a","size":3,"sha256":")" + kH +
          R"(","chunks":[{"size":3,"sha256":")" + kH + R"(","deltas":[{"base":")" +
          std::string(64, 'c') + R"(","size":2}]}]}]})",
      // Failed checks, each in its first file.
      doc("[" + file("a", 1, kH) + "," + file("A", 1, kH) + "]"),
      doc("[" + file("a", 1, kH) + "," + file("a/b", 1, kH) + "]"),
      doc("[" + file("a", 1, kH) + "," + file("a.part", 1, kH) + "]"),
      doc("[" + file("x/con.txt", 1, kH) + "]"),
      doc("[" + file("a", 1, std::string(63, 'a')) + "]"),
      doc("[" + file("a", 1, std::string(64, 'A')) + "]"),
      doc("[" + file("a", 4, kH, chunked) + "]"),
      doc("[" + file("a", 1, kH) + "]", R"("exe":"",)"),
      R"({"exe":"a","launcher":{"size":1,"sha256":"xyz"}})",
      // What the one pass leaves to the event decoder.
      doc("[" + file("a", 1, kH) + "]", R"("Exe":"b","exe":"a",)"),
      doc("[" + file("a", 1, kH) + "]", R"("exe":"b","exe":"a",)"),
      doc(R"([{"path":"a","size":1.0,"sha256":")" + kH + R"("}])"),
      doc(R"([{"path":"a","size":12345678901234567890,"sha256":")" + kH + R"("}])"),
      doc(R"([{"path":"a","size":-0,"sha256":")" + kH + R"("},null])"),
      doc("null"),
      doc(R"([{"path":"a","size":"1","sha256":")" + kH + R"("}])"),
      doc("[" + file("a", 1, kH) + "]", R"("exe":"a","launcher":null,)"),
      doc("[" + file("a", 1, kH) + "]") + "x",
      doc(R"([{"path":"a","size":01,"sha256":")" + kH + R"("}])"),
  };
  // The large lists must succeed, so the comparison below covers equal records and not only equal
  // errors.
  for (int k = 0; k < 3; ++k) ASSERT_TRUE(parse(texts[k])) << parse(texts[k]).error().text();
  for (const std::string& text : texts) {
    auto quick = parse(text);
    auto slow = parse(R"({"\u0078":0,)" + text.substr(text.find('{') + 1));
    ASSERT_EQ(quick.has_value(), slow.has_value()) << text;
    if (quick) {
      // Both the encoded text and operator== are compared, so a field that one of them ignores
      // still has to match.
      EXPECT_EQ(encode(*quick), encode(*slow)) << text;
      EXPECT_TRUE(*quick == *slow) << text;
    } else if (quick.error().text().starts_with("invalid JSON")) {
      // The offset differs by the inserted member.
      EXPECT_TRUE(slow.error().text().starts_with("invalid JSON")) << slow.error().text();
    } else {
      // Errors other than JSON syntax carry no offset and must match word for word.
      EXPECT_EQ(quick.error().text(), slow.error().text()) << text;
    }
  }
}

// Paths as JSON string content: escapes such as \u0001 are decoded by the parser, raw bytes that
// are not UTF-8 pass through it unchanged.
TEST(ManifestCheck, RefusesPathsWindowsCannotCreate) {
  const std::string smiley = "\xF0\x9F\x98\x80";  // two UTF-16 units
  // This repeats s n times; it is used to build long names and paths from multi-byte characters.
  auto times = [](const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += s;
    return out;
  };
  // This builds the common wording of a per-path refusal, with the path already quoted the way the
  // error prints it.
  auto at = [](const std::string& quoted, const std::string& why) {
    return "path " + quoted + " in manifest " + why;
  };
  const std::string device = "which Windows keeps for a device";
  const std::string dotOrSpace = "which ends in a dot or a space";
  struct Case {
    std::string path;  // JSON string content
    std::string want;  // empty: accepted
  } cases[] = {
      {R"(a\u0001b)", at(R"("a\x01b")", "has a control character")},
      {R"(a\u0000b)", at(R"("a\x00b")", "has a control character")},
      {R"(dir/a\u001f)", at(R"("dir/a\x1f")", "has a control character")},
      {R"(a\u007f)", at(R"("a\x7f")", "has a control character")},
      {R"(a\u0085)", at(R"("a\u0085")", "has a control character")},
      {"a\xff"
       "b",
       at(R"("a\xffb")", "is not valid UTF-8")},
      {"dir/\xc0\xaf", at(R"("dir/\xc0\xaf")", "is not valid UTF-8")},    // overlong "/"
      {"\xed\xa0\x80x", at(R"("\xed\xa0\x80x")", "is not valid UTF-8")},  // a surrogate
      {"a\xe2\x82", at(R"("a\xe2\x82")", "is not valid UTF-8")},          // cut short
      {"CON", at(R"("CON")", R"(has the name "CON", )" + device)},
      {"data/con.txt", at(R"("data/con.txt")", R"(has the name "con.txt", )" + device)},
      {"Nul/x", at(R"("Nul/x")", R"(has the name "Nul", )" + device)},
      {"aux.tar.gz", at(R"("aux.tar.gz")", R"(has the name "aux.tar.gz", )" + device)},
      {"prn", at(R"("prn")", R"(has the name "prn", )" + device)},
      {"COM1", at(R"("COM1")", R"(has the name "COM1", )" + device)},
      {"lpt9.log", at(R"("lpt9.log")", R"(has the name "lpt9.log", )" + device)},
      {"COM\u00b9", at("\"COM\u00b9\"", "has the name \"COM\u00b9\", " + device)},
      {"x/Lpt\u00b3.txt", at("\"x/Lpt\u00b3.txt\"", "has the name \"Lpt\u00b3.txt\", " + device)},
      {"CON .txt", at(R"("CON .txt")", R"(has the name "CON .txt", )" + device)},
      {"nul  ..x", at(R"("nul  ..x")", R"(has the name "nul  ..x", )" + device)},
      {"x.", at(R"("x.")", R"(has the name "x.", )" + dotOrSpace)},
      {"...", at(R"("...")", R"(has the name "...", )" + dotOrSpace)},
      {"a./b", at(R"("a./b")", R"(has the name "a.", )" + dotOrSpace)},
      {"a/b ", at(R"("a/b ")", R"(has the name "b ", )" + dotOrSpace)},
      {"a<b", at(R"("a<b")", R"(has "<", a character Windows does not allow in names)")},
      {"a>b", at(R"("a>b")", R"(has ">", a character Windows does not allow in names)")},
      {R"(a\"b)", at(R"("a\"b")", R"(has "\"", a character Windows does not allow in names)")},
      {"d/a|b", at(R"("d/a|b")", R"(has "|", a character Windows does not allow in names)")},
      {"a?", at(R"("a?")", R"(has "?", a character Windows does not allow in names)")},
      {"*.pak", at(R"("*.pak")", R"(has "*", a character Windows does not allow in names)")},
      // Backslash and colon keep the message of an unsafe path.
      {R"(a\\b)", R"(unsafe path in manifest: "a\\b")"},
      {"a:b", R"(unsafe path in manifest: "a:b")"},
      // Lengths count UTF-16 units: a name of 256, a path of 161.
      {std::string(256, 'n'),
       at("\"" + std::string(256, 'n') + "\"", "has a name longer than 255 UTF-16 units")},
      {times(smiley, 128),
       at("\"" + times(smiley, 128) + "\"", "has a name longer than 255 UTF-16 units")},
      {std::string(161, 'p'),
       at("\"" + std::string(161, 'p') + "\"", "is longer than 160 UTF-16 units")},
      {times("abcdefghi/", 16) + "x",
       at("\"" + times("abcdefghi/", 16) + "x\"", "is longer than 160 UTF-16 units")},
      {times(smiley, 81), at("\"" + times(smiley, 81) + "\"", "is longer than 160 UTF-16 units")},
      // Names that only look like the refused ones.
      {"CONSOLE", ""},
      {"com10", ""},
      {"lpt", ""},
      {"xcon.txt", ""},
      {"con_x", ""},
      {"COM\u2074", ""},  // superscript four
      {".x", ""},
      {" lead", ""},
      {"a.b/c", ""},
      {"caf\u00e9/\u0418\u0413\u0420\u0410", ""},
      {std::string(160, 'p'), ""},
      {times("\u00e9", 160), ""},
      {times(smiley, 80), ""},
  };
  // Each path becomes the only file of an otherwise valid manifest, so only the path checks decide
  // the result.
  for (const auto& c : cases) {
    expectParse(doc("[" + file(c.path, 1, kH) + "]"), c.want);
  }
  // The exe is held to the same rules, after every file.
  expectParse(doc("[]", R"("exe":"bin/con.exe",)"),
              R"(exe path "bin/con.exe" has the name "con.exe", which Windows keeps for a device)");
  // Both the file and the exe "game." are refused, and the file's error is the one reported.
  expectParse(doc("[" + file("a|b", 1, kH) + "]", R"("exe":"game.",)"),
              R"(path "a|b" in manifest has "|", a character Windows does not allow in names)");
  expectParse(doc("[" + file("a", 1, kH) + "]", R"("exe":"game\u0007.exe",)"),
              R"(exe path "game\a.exe" has a control character)");
}

// Pairs are clashes if Windows would treat them as the same name, as a file inside a file, or as a
// file and its download name.
TEST(ManifestCheck, RefusesTwoPathsWindowsTakesForOne) {
  using Paths = std::vector<std::string>;
  struct Case {
    Paths paths;
    std::string want;
  } cases[] = {
      {{"a", "a"}, R"(duplicate path in manifest: "a")"},
      {{"Data/x.pak", "data/X.pak"},
       R"(paths "Data/x.pak" and "data/X.pak" in manifest differ only in letter case)"},
      // Case folding beyond ASCII: final sigma, Kelvin sign, Ukrainian ghe, full-width letters.
      {{"\u03c2", "\u03a3"},
       "paths \"\u03c2\" and \"\u03a3\" in manifest differ only in letter case"},
      {{"\u212a", "k"}, "paths \"\u212a\" and \"k\" in manifest differ only in letter case"},
      {{"\u0490.txt", "\u0491.txt"},
       "paths \"\u0490.txt\" and \"\u0491.txt\" in manifest differ only in letter case"},
      {{"\uff21", "\uff41"},
       "paths \"\uff21\" and \"\uff41\" in manifest differ only in letter case"},
      {{"a", "a/b"}, R"(path "a" in manifest is a file and also the folder of "a/b")"},
      {{"a/b/c", "A"}, R"(path "A" in manifest is a file and also the folder of "a/b/c")"},
      // Siblings such as "a-b" sort between "a" and "a/b" byte by byte.
      {{"a/b", "a-b", "a.b", "a"},
       R"(path "a" in manifest is a file and also the folder of "a/b")"},
      {{"x/y/z", "x/Y"}, R"(path "x/Y" in manifest is a file and also the folder of "x/y/z")"},
      // The first clash in list order is reported, naming the earlier path first.
      {{"x", "b", "B", "a", "a"}, R"(paths "b" and "B" in manifest differ only in letter case)"},
      {{"a/b", "y", "a", "y"}, R"(path "a" in manifest is a file and also the folder of "a/b")"},
      {{"q/1", "q/2", "z", "q"}, R"(path "q" in manifest is a file and also the folder of "q/1")"},
      {{"a", "a", "../x"}, R"(duplicate path in manifest: "a")"},
      // A file beside the name the launcher downloads it to, in either order and any case.
      {{"a", "a.part"}, R"(path "a.part" in manifest is the name "a" is downloaded to)"},
      {{"x/a.part", "y", "x/a"},
       R"(path "x/a.part" in manifest is the name "x/a" is downloaded to)"},
      {{"A", "a.PART"}, R"(path "a.PART" in manifest is the name "A" is downloaded to)"},
      {{"a.part.part", "a.part"},
       R"(path "a.part.part" in manifest is the name "a.part" is downloaded to)"},
      {{"../x", "a", "a"}, R"(unsafe path in manifest: "../x")"},
      // Distinct names to Windows.
      {{"a/b", "a/c", "a-b", "ab", "a.b/c", "b/a"}, ""},
      {{"\u00e9", "e", "E\u0301"}, ""},
      {{"\u00df", "ss"}, ""},
      {{"a.part", ".part", "a.partx", "b"}, ""},
  };
  for (const auto& c : cases) {
    std::string files = "[";
    // files.size() > 1 means something follows the opening bracket, so a comma is needed before
    // each path but the first.
    for (const auto& p : c.paths) files += (files.size() > 1 ? "," : "") + file(p, 1, kH);
    expectParse(doc(files + "]"), c.want);
  }
  // A chunked file is downloaded to the same name.
  expectParse(
      doc("[" + file("big", 2, kH, "[" + chunk(2, kH) + "]") + "," + file("big.part", 1, kH) + "]"),
      R"(path "big.part" in manifest is the name "big" is downloaded to)");
}

TEST(ManifestCheck, RefusesDigestsThatCannotNameAnObject) {
  // notHex is 13 characters plus 51, which makes 64, so it passes the length test and fails on its
  // characters. "../../sec.txt" alone is too short and gets the older "bad hash" message.
  const std::string upper(64, 'A'), notHex = "../../sec.txt" + std::string(51, 'a');
  // This wraps a digest as the launcher's, with no files, so only the launcher check can fail.
  auto launcher = [&](const std::string& sha) {
    return R"({"exe":"g","launcher":{"size":1,"sha256":")" + sha + R"("},"files":[]})";
  };
  struct Case {
    std::string json;
    std::string want;
  } cases[] = {
      {doc("[" + file("a", 1, upper) + "]"),
       R"(hash of "a" in manifest is not lower-case hexadecimal)"},
      {doc("[" + file("a", 1, notHex) + "]"),
       R"(hash of "a" in manifest is not lower-case hexadecimal)"},
      {doc("[" + file("a", 1, std::string(64, 'g')) + "]"),
       R"(hash of "a" in manifest is not lower-case hexadecimal)"},
      {doc("[" + file("a", 1, "../../sec.txt") + "]"), "bad hash for a"},
      {doc("[" + file("a", 2, kH, "[" + chunk(2, upper) + "]") + "]"),
       R"(chunks[0] of "a" has a hash that is not lower-case hexadecimal)"},
      {doc("[" +
           file("a", kMinChunk + 1, kH, "[" + chunk(kMinChunk, kH) + "," + chunk(1, notHex) + "]") +
           "]"),
       R"(chunks[1] of "a" has a hash that is not lower-case hexadecimal)"},
      // The launcher's digest is compared with the running one: upper case only never matches.
      {launcher(upper), ""},
      {launcher(std::string(64, 'f')), ""},
      {launcher("../../sec.txt"), "launcher hash in manifest is not 64 hexadecimal digits"},
      {launcher(notHex), "launcher hash in manifest is not 64 hexadecimal digits"},
      {launcher(std::string(65, 'a')), "launcher hash in manifest is not 64 hexadecimal digits"},
      {R"({"exe":"g","launcher":{}})", "launcher hash in manifest is not 64 hexadecimal digits"},
      {R"({"exe":"g","launcher":null})", ""},
      // Checked last: the exe comes first.
      {R"({"launcher":{}})", R"(unsafe exe path: "")"},
  };
  // The launcher accepts upper-case digits but still requires exactly 64 hex digits, while file
  // and chunk digests must be lower case.
  for (const auto& c : cases) expectParse(c.json, c.want);
}

// Every chunk but the last must be at least kMinChunk bytes; no chunk may exceed kMaxChunk.
TEST(ManifestCheck, KeepsChunksWithinTheChunkersBounds) {
  struct Case {
    std::vector<std::int64_t> sizes;
    std::string want;
  } cases[] = {
      {{1}, ""},
      {{kMinChunk - 1}, ""},
      {{kMaxChunk}, ""},
      {{kMinChunk, 1}, ""},
      {{kMaxChunk, kMinChunk, kMaxChunk, 7}, ""},
      {{kMinChunk - 1, kMinChunk},
       R"(chunks[0] of "f" is 524287 bytes, less than the chunker's minimum of 524288, and not )"
       "the last"},
      {{kMaxChunk, 1, 1},
       R"(chunks[1] of "f" is 1 bytes, less than the chunker's minimum of 524288, and not the last)"},
      {{kMaxChunk + 1},
       R"(chunks[0] of "f" is 8388609 bytes, more than the chunker's maximum of 8388608)"},
      {{kMinChunk, kMaxChunk + 1},
       R"(chunks[1] of "f" is 8388609 bytes, more than the chunker's maximum of 8388608)"},
      // What was refused before keeps its message, whatever else is wrong.
      {{kMinChunk - 1, 0}, "bad chunk in f"},
      {{kMaxChunk + 1, -1}, "bad chunk in f"},
  };
  for (const auto& c : cases) {
    std::string chunks = "[";
    // The file size is set to the sum of its chunks, so the sum check passes and only the bounds
    // are tested. For example, {kMinChunk - 1, kMinChunk} gives 1048575.
    std::int64_t sum = 0;
    for (std::int64_t n : c.sizes) {
      chunks += (chunks.size() > 1 ? "," : "") + chunk(n, kH);
      sum += n;
    }
    // The file is always named "f", which the expected messages quote.
    expectParse(doc("[" + file("f", sum, kH, chunks + "]") + "]"), c.want);
  }
}

TEST(ManifestCheck, ChecksTheDeltasOfAChunk) {
  // This is a second valid digest, distinct from kH, used as a delta base.
  const std::string kB(64, 'b');
  struct Case {
    std::string deltas;  // the chunk's "deltas" value
    std::string want;
  } cases[] = {
      {R"([{"base":")" + kB + R"(","size":1}])", ""},
      {R"([{"base":")" + kB + R"(","size":1000,"zstd":true}])", ""},  // unknown keys are skipped
      {"null", ""},
      {"[]", ""},
      {R"([{"base":")" + kB.substr(1) + R"(","size":5}])",
       R"(chunks[0].deltas[0] of "f" has a base that is not 64 lower-case hexadecimal digits)"},
      {R"([{"base":")" + kB + R"(","size":5},{"base":")" + std::string(64, 'B') + R"(","size":5}])",
       R"(chunks[0].deltas[1] of "f" has a base that is not 64 lower-case hexadecimal digits)"},
      {R"([{"size":5}])",
       R"(chunks[0].deltas[0] of "f" has a base that is not 64 lower-case hexadecimal digits)"},
      {R"([{"base":")" + kB + R"(","size":0}])",
       R"(chunks[0].deltas[0] of "f" is 0 bytes, not between 1 and the chunk's 1000)"},
      {R"([{"base":")" + kB + R"(","size":1001}])",
       R"(chunks[0].deltas[0] of "f" is 1001 bytes, not between 1 and the chunk's 1000)"},
  };
  for (const auto& c : cases) {
    // The chunk and its file are both 1000 bytes, so a delta size must lie in 1..1000. The
    // expected messages quote "the chunk's 1000".
    std::string chunks = R"([{"size":1000,"sha256":")" + kH + R"(","deltas":)" + c.deltas + "}]";
    expectParse(doc("[" + file("f", 1000, kH, chunks) + "]"), c.want);
  }
  auto m = parse(doc("[" +
                     file("f", 1000, kH,
                          R"([{"size":1000,"sha256":")" + kH + R"(","deltas":[{"base":")" + kB +
                              R"(","size":17},{"size":9,"base":")" + kH + R"("}]}])") +
                     "]"));
  ASSERT_TRUE(m.has_value()) << m.error().text();
  // The deltas keep their list order, and the second one decodes although its keys are written in
  // reverse order.
  EXPECT_EQ(m->files[0].chunks[0].deltas, (std::vector<Delta>{{kB, 17}, {kH, 9}}));
}

TEST(ManifestCheck, BoundsTheListsWhateverTheTextSays) {
  // Every element of every list counts: texts, records and nulls, at any depth.
  auto many = [](const std::string& element, std::size_t n) {
    std::string out = "[";
    // This reserves room for n elements with their commas and brackets, avoiding repeated growth
    // for a million elements.
    out.reserve(n * (element.size() + 1) + 2);
    for (std::size_t i = 0; i < n; ++i) {
      if (i > 0) out += ',';
      out += element;
    }
    return out + "]";
  };
  const std::string over = "decode manifest: more than 1048576 entries in its lists";
  // half is 524288. The args list and the history notes come to 1048576 together, and the history
  // list's own element makes 1048577, one more than allowed.
  const std::size_t half = kMaxListEntries / 2;
  // Exactly kMaxListEntries nulls in one list is still accepted.
  expectParse(R"({"exe":"g","notes":)" + many("null", kMaxListEntries) + "}", "");
  expectParse(R"({"exe":"g","args":)" + many("\"\"", half) + R"(,"history":[{"notes":)" +
                  many("null", half) + "}]}",
              over);
  // The files list's one element plus kMaxListEntries chunks goes one past the limit before any
  // chunk is checked.
  expectParse(R"({"exe":"g","files":[{"chunks":)" + many("{}", kMaxListEntries) + "}]}", over);
}

// This fills version, exe, args, launcher, date, notes, history and a chunked file with a delta.
// It also puts markup, an ampersand and a newline in strings, so a round trip covers each optional
// part and the escapes.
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
             File{"data/big.pak",
                  kMinChunk + 3,
                  kH,
                  {Chunk{kMinChunk, kH, {Delta{std::string(64, 'c'), 1000}}},
                   Chunk{3, std::string(64, 'b')}}}};
  return m;
}

TEST(Encode, WritesRecordOrderAndLeavesOutEmptyOptionalKeys) {
  // Only version, exe, one history release and one file are set, so the optional keys are empty.
  Manifest m;
  m.version = "2";
  m.exe = "g.exe";
  m.history = {Release{"1", "", {}}};
  m.files = {File{"a", 0, "h", {}}};
  // The indented form uses two spaces per level. The empty args, launcher, date, notes and chunks,
  // and the release's empty date and notes, are all left out.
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
  // The compact form still writes version, exe and an empty files list for a default Manifest.
  EXPECT_EQ(encode(empty, false), R"({"version":"","exe":"","files":[]})");
  // The launcher and chunks are now set, so they appear in order after exe and inside the file;
  // the first chunk's empty deltas are still left out.
  m.launcher = manifest::Launcher{7, "d"};
  m.files[0].chunks = {Chunk{1, "c", {}}, Chunk{2, "e", {Delta{"b", 1}, Delta{"f", 2}}}};
  EXPECT_EQ(encode(m, false),
            R"({"version":"2","exe":"g.exe","launcher":{"size":7,"sha256":"d"},)"
            R"("history":[{"version":"1"}],"files":[{"path":"a","size":0,"sha256":"h",)"
            R"("chunks":[{"size":1,"sha256":"c"},{"size":2,"sha256":"e",)"
            R"("deltas":[{"base":"b","size":1},{"base":"f","size":2}]}]}]})");
}

TEST(Encode, RoundTripsThroughParse) {
  Manifest m = fullManifest();
  // Both layouts must decode to a manifest equal to the original.
  for (bool indent : {true, false}) {
    std::string text = encode(m, indent);
    // '<' appears in the version, so finding none in the output shows it was written as an escape.
    EXPECT_EQ(text.find('<'), std::string::npos) << "markup characters are escaped";
    auto back = parse(text);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(*back, m);
  }
}

TEST(Parse, SaysHowFarItHasReadAndMakesTheSameRecords) {
  Manifest m;
  m.version = "1";
  m.exe = "game.exe";
  // 5000 files give the text enough length for more than one progress report.
  for (int i = 0; i < 5000; ++i) {
    File& f = m.files.emplace_back();
    f.path = "data/" + std::to_string(100000 + i);
    f.size = i;
    // The digest is 64 copies of one hex digit, chosen by i modulo 16, so it is valid lower-case
    // hex.
    f.sha256 = std::string(64, "0123456789abcdef"[i % 16]);
  }
  const std::string text = encode(m, false);
  std::vector<std::size_t> told;
  // The callback receives a byte count read so far, and each value is recorded.
  auto back = parse(text, [&](std::size_t read) { told.push_back(read); });
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, m);
  ASSERT_FALSE(told.empty());
  // Reports never go backwards, and the last one is below the text length. Completion is therefore
  // signalled by the result, not by a report of the full size.
  EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
  EXPECT_LT(told.back(), text.size());
}

TEST(SafePath, AcceptsOnlyPlainRelativePaths) {
  // Names made only of dots, or starting or ending with one, are plain relative paths here; the
  // Windows name checks in parse are separate.
  for (const char* p : {"bin/game.exe", "a.b/c", "x", "...", ".x", "x.", "a/b/c/d", "a b/c"}) {
    EXPECT_TRUE(safePath(p)) << p;
  }
  // The path is refused if it is empty, absolute, contains a backslash or colon, has an empty
  // segment, or has a "." or ".." segment anywhere.
  for (const char* p : {"", "/x", "a\\b", "C:x", "a:b", "a//b", "a/", "./a", "a/./b", "a/../b",
                        "..", ".", "/", "a/..", "../a", "x/.", "c:\\x"}) {
    EXPECT_FALSE(safePath(p)) << p;
  }
}

TEST(NotesSince, WalksHistoryBackToTheSeenVersion) {
  Manifest m;
  m.version = "3";
  m.notes = {"N3"};
  // Release "1" has no notes, and "0" is the only release with a date.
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
  // Tracing the cases: seen "2" gives only the current "3". For seen "1", "3" and "2" are taken
  // and the walk stops at "1". For "0", "1" is skipped because it has no notes. An unknown "?" or
  // "5" gives every release with notes, and an empty seen gives just the current one.
  for (const auto& c : cases) EXPECT_EQ(versions(m.notesSince(c.seen)), c.want) << c.seen;

  // Entries carry their own date and notes.
  auto all = m.notesSince("?");
  ASSERT_EQ(all.size(), 3u);
  // The history entry is returned with its own date and notes.
  EXPECT_EQ(all[2], (Release{"0", "d0", {"N0"}}));

  // With the current notes cleared, version "3" is no longer listed, and an empty seen gives
  // nothing.
  m.notes.clear();
  EXPECT_EQ(versions(m.notesSince("2")), V{});
  EXPECT_EQ(versions(m.notesSince("")), V{});
  EXPECT_EQ(versions(m.notesSince("?")), (V{"2", "0"}));
}

}  // namespace
}  // namespace mk::manifest

/*
 * Checks the JSON text encodeViewState makes from a ViewState: every key in a fixed order, with
 * default values, set numbers and flags, and how the notes and detail texts are written. The
 * exact-text tests pin the whole object. The notes test instead finds each value between its
 * neighbouring keys, then parses the output with json::parse to show it is still valid JSON.
 */
#include "window/view_state.hpp"

#include <gtest/gtest.h>

#include "base/json.hpp"

namespace mk {
namespace {

// A default state gives empty strings, zeros, false flags, and null notes because notes is an
// empty optional.
TEST(ViewStateJson, EveryKeyInOrderFromTheStart) {
  EXPECT_EQ(encodeViewState(ViewState{}),
            R"({"phase":"","status":"","detail":"","got":0,"total":0,"speed":0,"installed":"",)"
            R"("latest":"","canPlay":false,"askPassword":false,"wrongPassword":false,)"
            R"("notes":null,"keepOpen":false,"autoPlay":false,"paused":false})");
}

TEST(ViewStateJson, NotesAndTextsAsThePageReadsThem) {
  ReleaseEntry current{"0.2.3", "2025-03-14", {"Bridges </script> & more"}, false, true};
  ReleaseEntry bare{"0.1", "", {}, true, false};    // the manifest gave no notes
  // Entries differ by their fourth field: bare's true makes its notes null, while empty's false
  // keeps []. An empty date drops the "date" key entirely.
  ReleaseEntry empty{"0.1", "", {}, false, false};  // it gave an empty list
  struct Case {
    const char* name;
    std::optional<std::vector<ReleaseEntry>> notes;
    std::string detail;
    std::string wantNotes;   // the "notes" value
    std::string wantDetail;  // the "detail" value
  } cases[] = {
      {"no list yet", std::nullopt, "", "null", R"("")"},
      {"an empty list", std::vector<ReleaseEntry>{}, "", "[]", R"("")"},
      {"entries", std::vector<ReleaseEntry>{current, bare, empty}, "",
       R"([{"version":"0.2.3","date":"2025-03-14","notes":["Bridges \u003c/script\u003e \u0026 more"],"new":true},)"
       R"({"version":"0.1","notes":null,"new":false},{"version":"0.1","notes":[],"new":false}])",
       R"("")"},
      // A path from the system in an error: the state still goes out, with U+FFFD for the byte.
      {"not UTF-8", std::nullopt, "Game/d\xe9j\xe0.pak: access denied", "null",
       "\"Game/d\xef\xbf\xbdj\xef\xbf\xbd.pak: access denied\""},
      {"line separators", std::nullopt, "a\xe2\x80\xa8z\xe2\x80\xa9", "null",
       R"("a\u2028z\u2029")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ViewState st;
    st.notes = c.notes;
    st.detail = c.detail;
    const std::string got = encodeViewState(st);
    // Matching the following key too checks that notes sits in its place in the order.
    EXPECT_NE(got.find(R"("notes":)" + c.wantNotes + R"(,"keepOpen")"), std::string::npos) << got;
    EXPECT_NE(got.find(R"("detail":)" + c.wantDetail + ","), std::string::npos) << got;
    rapidjson::Document doc;
    EXPECT_TRUE(json::parse(doc, got).ok()) << got;
  }
}

TEST(ViewStateJson, NumbersAndFlagsAsSet) {
  ViewState st;
  st.phase = "checking";
  st.got = -1;
  // INT64_MAX comes out with all 19 digits, so large totals are not rounded.
  st.total = INT64_MAX;
  st.speed = 512;
  st.canPlay = st.askPassword = st.wrongPassword = st.keepOpen = st.autoPlay = st.paused = true;
  EXPECT_EQ(encodeViewState(st),
            R"({"phase":"checking","status":"","detail":"","got":-1,"total":9223372036854775807,)"
            R"("speed":512,"installed":"","latest":"","canPlay":true,"askPassword":true,)"
            R"("wrongPassword":true,"notes":null,"keepOpen":true,"autoPlay":true,"paused":true})");
}

}  // namespace
}  // namespace mk

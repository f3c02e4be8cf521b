/*
 * Registers the host functions the page can call on the shell. Each lambda first checks that the
 * JSON argument array has exactly the expected kinds, then forwards to LauncherWindow and returns
 * JSON text, either "null" or the encoded view state. A mismatch returns an error naming the
 * expected kinds before w is touched.
 */
#include "window/bindings.hpp"

#include <initializer_list>
#include <string>

#include "base/json.hpp"

namespace mk {

namespace {

enum class Kind { Text, Bool };

// For example, {Text, Bool} gives "text, bool".
std::string describe(std::initializer_list<Kind> kinds) {
  if (kinds.size() == 0) return "no arguments";
  std::string out;
  for (Kind k : kinds)
    out += std::string(out.empty() ? "" : ", ") + (k == Kind::Text ? "text" : "bool");
  return out;
}

// The call's arguments when they are exactly of the given kinds. Anything the page sends is
// read as data only.
Result<rapidjson::Document> arguments(std::string_view name, std::string_view argsJson,
                                      std::initializer_list<Kind> kinds) {
  rapidjson::Document doc;
  // All three must hold: valid JSON, an array, and the exact length. For example, ["x"] fails
  // {Text, Bool} on length, and [1] fails {Text} on kind.
  bool fits = json::parse(doc, argsJson).ok() && doc.IsArray() && doc.Size() == kinds.size();
  rapidjson::SizeType i = 0;
  for (Kind k : kinds) {
    // Indexing happens only while doc is known to be an array of the right size.
    if (!fits) break;
    const rapidjson::Value& v = doc[i++];
    fits = k == Kind::Text ? v.IsString() : v.IsBool();
  }
  if (!fits) return fail(Error::make(std::string(name) + " takes " + describe(kinds)));
  return doc;
}

// Uses the stored length, so embedded NUL characters are kept.
std::string text(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

// The JSON null returned by functions that have no answer.
constexpr char kNoResult[] = "null";

}  // namespace

void bindHostFunctions(Shell& shell, LauncherWindow& w) {
  // Every lambda captures w by reference.
  shell.bind("launcherReady", [&w](std::string_view args) -> Result<std::string> {
    if (auto a = arguments("launcherReady", args, {}); !a) return fail(a.error());
    // pageUp runs before the state is read, so the returned state is taken after it.
    w.pageUp();
    return encodeViewState(w.view().ready());
  });
  shell.bind("launcherPlay", [&w](std::string_view args) -> Result<std::string> {
    if (auto a = arguments("launcherPlay", args, {}); !a) return fail(a.error());
    w.game().startPlay();
    return kNoResult;
  });
  shell.bind("launcherRetry", [&w](std::string_view args) -> Result<std::string> {
    if (auto a = arguments("launcherRetry", args, {}); !a) return fail(a.error());
    w.kick();
    return kNoResult;
  });
  shell.bind("launcherPassword", [&w](std::string_view args) -> Result<std::string> {
    auto a = arguments("launcherPassword", args, {Kind::Text});
    if (!a) return fail(a.error());
    w.answer(text((*a)[0]));
    return kNoResult;
  });
  shell.bind("launcherCancelPassword", [&w](std::string_view args) -> Result<std::string> {
    if (auto a = arguments("launcherCancelPassword", args, {}); !a) return fail(a.error());
    // A cancel goes through the same answer path as a password, carrying kCancelAnswer.
    w.answer(std::string(kCancelAnswer));
    return kNoResult;
  });
  shell.bind("launcherOption", [&w](std::string_view args) -> Result<std::string> {
    auto a = arguments("launcherOption", args, {Kind::Text, Kind::Bool});
    if (!a) return fail(a.error());
    // Argument 0 is the option name and argument 1 its new value.
    w.option(text((*a)[0]), (*a)[1].GetBool());
    return kNoResult;
  });
  shell.bind("launcherOpen", [&w](std::string_view args) -> Result<std::string> {
    auto a = arguments("launcherOpen", args, {Kind::Text});
    if (!a) return fail(a.error());
    w.open(text((*a)[0]));
    return kNoResult;
  });
  shell.bind("launcherPause", [&w](std::string_view args) -> Result<std::string> {
    auto a = arguments("launcherPause", args, {Kind::Bool});
    if (!a) return fail(a.error());
    w.pauseDownload((*a)[0].GetBool());
    return kNoResult;
  });
}

}  // namespace mk

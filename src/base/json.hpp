// JSON reading helpers over RapidJSON and a small writer with the launcher's escaping rules.
#pragma once

#include <rapidjson/document.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.hpp"

namespace mk::json {

// How a member's name stands to a field's key, by the one rule every reader of our JSON follows:
// a member named exactly as the field is the field's; failing one, a member whose name differs
// only in ASCII letter case stands in (the last of them when there are several).
enum class KeyMatch : std::uint8_t { None, Folded, Exact };
KeyMatch matchKey(std::string_view name, std::string_view key);

// A member of an object by matchKey: the exact key if present, else the last key that differs
// from it only in ASCII letter case. Null when absent or when obj is not an object.
const rapidjson::Value* member(const rapidjson::Value& obj, std::string_view key);

// Deepest nesting of arrays and objects that parse accepts. Our own files nest a few levels; a
// damaged or hostile file nested deeper must not run the parser out of stack.
inline constexpr int kMaxDepth = 64;

// Parses text into doc; fails with a message such as "invalid JSON at offset 12: ...". Text
// nested deeper than kMaxDepth fails the same way.
Error parse(rapidjson::Document& doc, std::string_view text);

// Strict readers for decoding where a wrong type makes the document undecodable. A missing
// member or JSON null leaves the target as it is and succeeds. On a wrong type they return the
// message to report.
std::optional<std::string> readString(const rapidjson::Value& obj, std::string_view key,
                                      std::string& out);
std::optional<std::string> readInt64(const rapidjson::Value& obj, std::string_view key,
                                     std::int64_t& out);
std::optional<std::string> readStringList(const rapidjson::Value& obj, std::string_view key,
                                          std::vector<std::string>& out);

// Writes JSON text: two-space indent or compact, and "<", ">", "&", U+2028 and U+2029 inside
// strings escaped, so the text is safe to embed in a page.
class Writer {
 public:
  explicit Writer(bool indent) : indent_(indent) {}

  Writer& beginObject();
  Writer& endObject();
  Writer& beginArray();
  Writer& endArray();
  Writer& key(std::string_view k);
  Writer& string(std::string_view s);
  Writer& int64(std::int64_t v);
  Writer& boolean(bool v);
  Writer& null();
  // Inserts already-encoded JSON as one value.
  Writer& raw(std::string_view encoded);

  const std::string& str() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void beforeValue();
  void newline();

  bool indent_;
  std::string out_;
  // Per open container: whether it holds an element yet.
  std::vector<bool> open_;
  bool afterKey_ = false;
};

// Appends s as a JSON string literal (with quotes) with the escaping rules above.
void appendQuoted(std::string& out, std::string_view s);

}  // namespace mk::json

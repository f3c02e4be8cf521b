/*
 * Reads JSON through RapidJSON using a case-folding member lookup, a parse capped in depth, and
 * typed readers that return a wrong type as a message. It also writes JSON with its own escaping.
 * The Writer keeps one flag per open container plus a pending-key flag. Every emitting method goes
 * through beforeValue, which places commas and indentation. Calls must nest, with each end
 * matching its begin.
 */
#include "base/json.hpp"

#include <rapidjson/encodedstream.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <charconv>

#include <fmt/format.h>

namespace mk::json {

namespace {

// Uses the stored length, so names holding NUL bytes still compare in full.
std::string_view nameOf(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

const char* typeName(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kNullType:
      return "null";
    case rapidjson::kFalseType:
    case rapidjson::kTrueType:
      return "bool";
    case rapidjson::kObjectType:
      return "object";
    case rapidjson::kArrayType:
      return "array";
    case rapidjson::kStringType:
      return "string";
    case rapidjson::kNumberType:
      return "number";
  }
  return "value";
}

}  // namespace

KeyMatch matchKey(std::string_view name, std::string_view key) {
  if (name == key) return KeyMatch::Exact;
  // Folding maps only A-Z, one byte for one, so strings of different lengths can never fold equal.
  // For example, "Sequence" against "sequence" gives Folded, while bytes outside A-Z must match
  // exactly.
  if (name.size() != key.size()) return KeyMatch::None;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char x = name[i], y = key[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return KeyMatch::None;
  }
  return KeyMatch::Folded;
}

const rapidjson::Value* member(const rapidjson::Value& obj, std::string_view key) {
  if (!obj.IsObject()) return nullptr;
  const rapidjson::Value* folded = nullptr;
  for (auto it = obj.MemberBegin(); it != obj.MemberEnd(); ++it) {
    switch (matchKey(nameOf(it->name), key)) {
      case KeyMatch::Exact:
        return &it->value;
      case KeyMatch::Folded:
        // Each later folded match overwrites the earlier one. With members "Name" then "NAME" and
        // key "name", the value of "NAME" is returned, unless an exact "name" appears anywhere.
        folded = &it->value;
        break;
      case KeyMatch::None:
        break;
    }
  }
  return folded;
}

namespace {

// Builds the document from the reader's events and stops the parse at the first container past
// kMaxDepth, before the parser recurses into it.
class DepthLimited {
 public:
  explicit DepthLimited(rapidjson::Document& doc) : doc_(doc) {}

  // NOLINTBEGIN(readability-identifier-naming): RapidJSON's handler interface
  bool Null() { return doc_.Null(); }
  bool Bool(bool b) { return doc_.Bool(b); }
  bool Int(int i) { return doc_.Int(i); }
  bool Uint(unsigned u) { return doc_.Uint(u); }
  bool Int64(std::int64_t i) { return doc_.Int64(i); }
  bool Uint64(std::uint64_t u) { return doc_.Uint64(u); }
  bool Double(double d) { return doc_.Double(d); }
  bool RawNumber(const char* s, rapidjson::SizeType len, bool copy) {
    return doc_.RawNumber(s, len, copy);
  }
  bool String(const char* s, rapidjson::SizeType len, bool copy) {
    return doc_.String(s, len, copy);
  }
  bool Key(const char* s, rapidjson::SizeType len, bool copy) { return doc_.Key(s, len, copy); }
  // Depth rises before the check, and the short-circuit keeps the document from opening the
  // container. For example, the 65th nested bracket makes depth 65; the handler returns false and
  // the reader stops with kParseErrorTermination.
  bool StartObject() { return ++depth_ <= kMaxDepth && doc_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) {
    // Each container that opened is closed here, so depth_ always equals the current nesting.
    --depth_;
    return doc_.EndObject(n);
  }
  bool StartArray() { return ++depth_ <= kMaxDepth && doc_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) {
    --depth_;
    return doc_.EndArray(n);
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  rapidjson::Document& doc_;
  int depth_ = 0;
};

}  // namespace

Error parse(rapidjson::Document& doc, std::string_view text) {
  // The stream that Document::Parse(text, length) reads through, so offsets and the handling of
  // a byte order mark stay as they were.
  rapidjson::MemoryStream bytes(text.data(), text.size());
  rapidjson::EncodedInputStream<rapidjson::UTF8<>, rapidjson::MemoryStream> in(bytes);
  rapidjson::ParseResult result;
  // Populate hands the document to this generator and keeps what it built only when the generator
  // returns true. result is captured by reference so its code and offset can be read afterwards.
  auto generate = [&](rapidjson::Document& target) {
    DepthLimited handler(target);
    rapidjson::Reader reader;
    result = reader.Parse(in, handler);
    return !result.IsError();
  };
  doc.Populate(generate);
  if (!result.IsError()) return {};
  // Only the depth limit stops the parse from the handler's side.
  std::string why = result.Code() == rapidjson::kParseErrorTermination
                        ? fmt::format("nesting deeper than {} levels", kMaxDepth)
                        : rapidjson::GetParseError_En(result.Code());
  return Error::make(fmt::format("invalid JSON at offset {}: {}", result.Offset(), why));
}

std::optional<std::string> readString(const rapidjson::Value& obj, std::string_view key,
                                      std::string& out) {
  const rapidjson::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsString()) return fmt::format("cannot read {} as \"{}\"", typeName(*v), key);
  out.assign(v->GetString(), v->GetStringLength());
  return std::nullopt;
}

std::optional<std::string> readInt64(const rapidjson::Value& obj, std::string_view key,
                                     std::int64_t& out) {
  const rapidjson::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsInt64()) {
    // A number that does not fit in int64, such as 1.5 or 18446744073709551615, gets its own
    // message.
    if (v->IsNumber()) return fmt::format("number for \"{}\" is not a 64-bit integer", key);
    return fmt::format("cannot read {} as \"{}\"", typeName(*v), key);
  }
  out = v->GetInt64();
  return std::nullopt;
}

std::optional<std::string> readStringList(const rapidjson::Value& obj, std::string_view key,
                                          std::vector<std::string>& out) {
  const rapidjson::Value* v = member(obj, key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsArray()) return fmt::format("cannot read {} as \"{}\"", typeName(*v), key);
  // Built in a local list and moved into out only at the end, so a bad element leaves out
  // unchanged. For example, ["a", null] gives {"a", ""}, and ["a", 1] gives an error.
  std::vector<std::string> list;
  list.reserve(v->Size());
  for (const auto& e : v->GetArray()) {
    if (e.IsNull()) {
      list.emplace_back();
      continue;
    }
    if (!e.IsString()) return fmt::format("cannot read {} in \"{}\"", typeName(e), key);
    list.emplace_back(e.GetString(), e.GetStringLength());
  }
  out = std::move(list);
  return std::nullopt;
}

namespace {
// Bytes that a JSON string cannot hold as they are, or that a page must not see raw.
constexpr bool needsEscape(unsigned char c) {
  // 0xE2 only marks a possible start of U+2028 or U+2029; appendQuoted decides whether to escape
  // it.
  return c < 0x20 || c == '"' || c == '\\' || c == '<' || c == '>' || c == '&' || c == 0xE2;
}
}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  for (std::size_t i = 0; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (!needsEscape(c)) continue;
    // U+2028 and U+2029 end a line in script: E2 80 A8 / E2 80 A9 in UTF-8.
    if (c == 0xE2) {
      // The mask accepts both A8 and A9. An E2 followed by anything else stays in the pending run
      // and is copied unchanged.
      if (i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) & 0xFE) == 0xA8) {
        out.append(s.substr(run, i - run));
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
        i += 2;
        run = i + 1;
      }
      continue;
    }
    // Flushes the unescaped bytes before this one in a single append.
    out.append(s.substr(run, i - run));
    run = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
  }
  // Copies whatever follows the last escaped byte. Bytes of 0x80 and above, apart from the two
  // line separators, pass through unchanged.
  out.append(s.substr(run));
  out += '"';
}

void Writer::newline() {
  // Compact output never gets newlines. Indented output adds two spaces per open container.
  if (!indent_) return;
  out_ += '\n';
  out_.append(2 * open_.size(), ' ');
}

void Writer::beforeValue() {
  // A value right after a key gets no comma and no newline, since key already placed them.
  if (afterKey_) {
    afterKey_ = false;
    return;
  }
  if (open_.empty()) return;
  // A comma comes before every element except the first. In an indented object,
  // key("a").int64(1).key("b") gives a newline, two spaces, "a": 1, then a comma, a newline, two
  // spaces and "b": .
  if (open_.back()) out_ += ',';
  open_.back() = true;
  newline();
}

Writer& Writer::beginObject() {
  beforeValue();
  out_ += '{';
  open_.push_back(false);
  return *this;
}

Writer& Writer::endObject() {
  // Needs a matching open container. An empty object prints as {}. A filled one puts } on its own
  // line at the parent's indent, because the pop happens before newline.
  bool any = open_.back();
  open_.pop_back();
  if (any) newline();
  out_ += '}';
  return *this;
}

Writer& Writer::beginArray() {
  beforeValue();
  out_ += '[';
  open_.push_back(false);
  return *this;
}

Writer& Writer::endArray() {
  bool any = open_.back();
  open_.pop_back();
  if (any) newline();
  out_ += ']';
  return *this;
}

Writer& Writer::key(std::string_view k) {
  beforeValue();
  appendQuoted(out_, k);
  out_ += indent_ ? ": " : ":";
  afterKey_ = true;
  return *this;
}

Writer& Writer::string(std::string_view s) {
  beforeValue();
  appendQuoted(out_, s);
  return *this;
}

Writer& Writer::int64(std::int64_t v) {
  beforeValue();
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 24 bytes always hold a 64-bit integer
  out_.append(buf, end);
  return *this;
}

Writer& Writer::boolean(bool v) {
  beforeValue();
  out_ += v ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  beforeValue();
  out_ += "null";
  return *this;
}

// The text goes in unchecked; only its placement gets a comma and indent.
Writer& Writer::raw(std::string_view encoded) {
  beforeValue();
  out_ += encoded;
  return *this;
}

}  // namespace mk::json

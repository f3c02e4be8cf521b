// Decoding of the manifest straight from RapidJSON's event stream into the records, for every
// text the quick road (manifest_fast_decode) leaves: escapes, nulls, keys in other letter case,
// wrong types and syntax errors, with the messages that name them.
//
// The rules match a lookup on a whole object: a member whose key equals a field's exactly is
// used, else the last one whose key differs only in ASCII letter case (json::matchKey, the rule
// of every JSON reader here); unknown keys are ignored whatever their value; null is the empty
// value; any other wrong type makes the document undecodable. Because a later member may replace
// an earlier one, a type error is only noted against its field and reported when the object ends
// with that member in force.
#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/json.hpp"
#include "manifest/manifest.hpp"
#include "manifest/manifest_fast_decode.hpp"

namespace mk::manifest {

namespace {

using Strings = std::vector<std::string>;

// Where a member's value goes in a record; the alternative is the kind of value it takes.
template <class Record>
using Slot = std::variant<std::string Record::*, DigestText Record::*, std::int64_t Record::*,
                          Strings Record::*, std::optional<Launcher> Record::*,
                          std::vector<Release> Record::*, std::vector<File> Record::*,
                          std::vector<Chunk> Record::*, std::vector<Delta> Record::*>;

// The same places once bound to one record, and none for a member that is ignored.
using Target = std::variant<std::monostate, std::string*, DigestText*, std::int64_t*, Strings*,
                            std::optional<Launcher>*, std::vector<Release>*, std::vector<File>*,
                            std::vector<Chunk>*, std::vector<Delta>*>;

// A list being filled.
using List = std::variant<Strings*, std::vector<Release>*, std::vector<File>*, std::vector<Chunk>*,
                          std::vector<Delta>*>;

// The record being filled.
using Record = std::variant<Manifest*, Launcher*, Release*, File*, Chunk*, Delta*>;

template <class R>
struct Field {
  std::string_view key;
  Slot<R> slot;
};

// One table per record: its fields in record order, which is also the order in which their
// problems are reported, and its name where a message names the record. A new field is one more
// row.
template <class R>
struct Table;

template <>
struct Table<Manifest> {
  static constexpr std::string_view kName = "manifest";
  static constexpr Field<Manifest> kFields[] = {
      {"version", &Manifest::version},   {"exe", &Manifest::exe},     {"args", &Manifest::args},
      {"launcher", &Manifest::launcher}, {"date", &Manifest::date},   {"notes", &Manifest::notes},
      {"history", &Manifest::history},   {"files", &Manifest::files},
  };
};

template <>
struct Table<Launcher> {
  static constexpr Field<Launcher> kFields[] = {
      {"size", &Launcher::size},
      {"sha256", &Launcher::sha256},
  };
};

template <>
struct Table<Release> {
  static constexpr std::string_view kName = "release";
  static constexpr Field<Release> kFields[] = {
      {"version", &Release::version},
      {"date", &Release::date},
      {"notes", &Release::notes},
  };
};

template <>
struct Table<File> {
  static constexpr std::string_view kName = "file";
  static constexpr Field<File> kFields[] = {
      {"path", &File::path},
      {"size", &File::size},
      {"sha256", &File::sha256},
      {"chunks", &File::chunks},
  };
};

template <>
struct Table<Chunk> {
  static constexpr std::string_view kName = "chunk";
  static constexpr Field<Chunk> kFields[] = {
      {"size", &Chunk::size},
      {"sha256", &Chunk::sha256},
      {"deltas", &Chunk::deltas},
  };
};

template <>
struct Table<Delta> {
  static constexpr std::string_view kName = "delta";
  static constexpr Field<Delta> kFields[] = {
      {"base", &Delta::base},
      {"size", &Delta::size},
  };
};

constexpr std::size_t kMaxFields =
    std::max({std::size(Table<Manifest>::kFields), std::size(Table<Launcher>::kFields),
              std::size(Table<Release>::kFields), std::size(Table<File>::kFields),
              std::size(Table<Chunk>::kFields), std::size(Table<Delta>::kFields)});

template <class T>
using Pointee = std::remove_pointer_t<T>;

// The key of a record's field, for messages.
std::string_view keyOf(const Record& record, int field) {
  return std::visit([&](auto* r) { return Table<Pointee<decltype(r)>>::kFields[field].key; },
                    record);
}

// The name of a list's elements in messages; a list of texts has none.
std::string_view elementNameOf(const List& list) {
  return std::visit(
      [](auto* l) -> std::string_view {
        using Element = typename Pointee<decltype(l)>::value_type;
        if constexpr (std::is_same_v<Element, std::string>) {
          return "text";
        } else {
          return Table<Element>::kName;
        }
      },
      list);
}

class Decoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Decoder> {
 public:
  explicit Decoder(Manifest& m) : manifest_(m) { stack_.reserve(8); }

  // The first decoding problem, once the parse has ended.
  const std::optional<std::string>& problem() const { return problem_; }
  // True when the parse was stopped because the lists hold more than kMaxListEntries entries.
  bool overLimit() const { return overLimit_; }

  // NOLINTBEGIN(readability-identifier-naming): RapidJSON's handler interface
  bool Null() {
    if (stack_.empty()) return true;  // a null document is the empty manifest
    Frame& f = stack_.back();
    if (f.type == Frame::Array) {
      if (!roomForEntry()) return false;
      std::visit([](auto* list) { list->emplace_back(); }, f.list);
      ++f.index;
    }
    return true;
  }
  bool Bool(bool) { return mismatch("bool"); }
  bool Int(int i) { return integer(i); }
  bool Uint(unsigned u) { return integer(u); }
  bool Int64(std::int64_t i) { return integer(i); }
  bool Uint64(std::uint64_t u) {
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return notAnInt64();
    }
    return integer(static_cast<std::int64_t>(u));
  }
  bool Double(double) { return notAnInt64(); }

  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (stack_.empty()) return mismatch("string");
    Frame& f = stack_.back();
    if (f.type == Frame::Object) {
      if (f.field < 0) return true;
      if (auto* str = std::get_if<std::string*>(&f.target)) {
        (*str)->assign(s, len);
      } else if (auto* digest = std::get_if<DigestText*>(&f.target)) {
        (*digest)->assign(s, len);
      } else {
        mismatch("string");
      }
      return true;
    }
    if (auto* strings = std::get_if<Strings*>(&f.list); strings && f.type == Frame::Array) {
      if (!roomForEntry()) return false;
      (*strings)->emplace_back(s, len);
      ++f.index;
      return true;
    }
    return mismatch("string");
  }

  bool StartObject() {
    if (stack_.empty()) {
      pushObject(&manifest_);
      return true;
    }
    Frame& f = stack_.back();
    if (f.type == Frame::Object) {
      if (auto* launcher = std::get_if<std::optional<Launcher>*>(&f.target)) {
        pushObject(&(*launcher)->emplace());
        return true;
      }
    } else if (f.type == Frame::Array && !std::holds_alternative<Strings*>(f.list)) {
      if (!roomForEntry()) return false;
      // The element is counted in the list's index when its object ends.
      pushObject(std::visit(
          [](auto* list) -> Record {
            if constexpr (std::is_same_v<decltype(list), Strings*>) {
              return {};  // not reached: texts are no records
            } else {
              return &list->emplace_back();
            }
          },
          f.list));
      return true;
    }
    return container("object");
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    Frame& f = stack_.back();
    if (f.type != Frame::Object) return true;
    std::string_view key(s, len);
    int field = -1;
    json::KeyMatch how = json::KeyMatch::None;
    std::visit(
        [&](auto* r) {
          const auto& fields = Table<Pointee<decltype(r)>>::kFields;
          for (std::size_t i = 0; i < std::size(fields); ++i) {
            json::KeyMatch m = json::matchKey(key, fields[i].key);
            if (m == json::KeyMatch::Exact || (m == json::KeyMatch::Folded && field < 0)) {
              field = static_cast<int>(i);
              how = m;
            }
            if (m == json::KeyMatch::Exact) break;
          }
        },
        f.record);
    // The first exact member is final; a case-folded one holds until replaced.
    if (field < 0 || f.match[field] == json::KeyMatch::Exact) {
      f.field = -1;
      f.target = std::monostate{};
      return true;
    }
    f.match[field] = how;
    std::erase_if(f.errors, [&](const auto& e) { return e.first == field; });
    f.field = field;
    f.target = std::visit(
        [&](auto* r) {
          return std::visit([&](auto member) -> Target { return &(r->*member); },
                            Table<Pointee<decltype(r)>>::kFields[field].slot);
        },
        f.record);
    // Back to the empty value, for a member that replaces an earlier one.
    std::visit(
        [](auto value) {
          if constexpr (std::is_pointer_v<decltype(value)>) *value = {};
        },
        f.target);
    return true;
  }

  bool EndObject(rapidjson::SizeType) {
    Frame& f = stack_.back();
    if (f.type == Frame::Skip) return endSkip();
    std::optional<std::string> err;
    if (!f.errors.empty()) {
      auto first = std::min_element(f.errors.begin(), f.errors.end(),
                                    [](const auto& a, const auto& b) { return a.first < b.first; });
      err = std::move(first->second);
    }
    stack_.pop_back();
    if (stack_.empty()) {
      problem_ = std::move(err);
      return true;
    }
    Frame& parent = stack_.back();
    if (parent.type == Frame::Array) {
      if (err && !parent.error) {
        parent.error = fmt::format("{}[{}]: {}", parent.key, parent.index, *err);
      }
      ++parent.index;
    } else if (err) {
      noteFieldError(parent, fmt::format("{}: {}", keyOf(parent.record, parent.field), *err));
    }
    return true;
  }

  bool StartArray() {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.type == Frame::Object && f.field >= 0) {
        std::optional<List> list = std::visit(
            [](auto value) -> std::optional<List> {
              if constexpr (std::is_constructible_v<List, decltype(value)>) {
                return List(value);
              } else {
                return std::nullopt;
              }
            },
            f.target);
        if (list) {
          std::string_view key = keyOf(f.record, f.field);
          Frame& a = stack_.emplace_back();
          a.type = Frame::Array;
          a.list = *list;
          a.key = key;
          return true;
        }
      }
    }
    return container("array");
  }

  bool EndArray(rapidjson::SizeType) {
    Frame& f = stack_.back();
    if (f.type == Frame::Skip) return endSkip();
    std::optional<std::string> err = std::move(f.error);
    stack_.pop_back();
    if (err) noteFieldError(stack_.back(), std::move(*err));
    return true;
  }
  // NOLINTEND(readability-identifier-naming)

 private:
  struct Frame {
    enum { Object, Array, Skip } type = Object;
    // Object: the record being filled, the member in force per field and its type error.
    Record record;
    int field = -1;  // field of the current member; -1 for an ignored member
    Target target;   // where the current member's value goes
    json::KeyMatch match[kMaxFields] = {};
    std::vector<std::pair<int, std::string>> errors;  // by field; rare, so kept aside
    // Array: the list being filled.
    List list;
    std::string_view key;
    std::size_t index = 0;
    std::optional<std::string> error;  // the first element's problem
    // Skip: nesting depth of a value that is ignored or of the wrong type.
    std::int64_t depth = 0;
  };

  void pushObject(Record record) {
    Frame& f = stack_.emplace_back();
    f.record = record;
  }

  // Counts one more list element before it is added. Past kMaxListEntries the parse stops, so
  // no manifest text can make the records outgrow a bound.
  bool roomForEntry() {
    if (++entries_ > kMaxListEntries) {
      overLimit_ = true;
      return false;
    }
    return true;
  }

  static void noteFieldError(Frame& f, std::string msg) {
    if (f.field < 0) return;
    for (const auto& e : f.errors) {
      if (e.first == f.field) return;
    }
    f.errors.emplace_back(f.field, std::move(msg));
  }

  bool integer(std::int64_t v) {
    if (!stack_.empty() && stack_.back().type == Frame::Object) {
      if (auto* target = std::get_if<std::int64_t*>(&stack_.back().target)) {
        **target = v;
        return true;
      }
    }
    return mismatch("number");
  }

  bool notAnInt64() {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.type == Frame::Object && std::holds_alternative<std::int64_t*>(f.target)) {
        noteFieldError(
            f, fmt::format("number for \"{}\" is not a 64-bit integer", keyOf(f.record, f.field)));
        return true;
      }
    }
    return mismatch("number");
  }

  // A container where none fits, or inside an ignored member: skipped to its end.
  bool container(const char* type) {
    if (!stack_.empty() && stack_.back().type == Frame::Skip) {
      ++stack_.back().depth;
      return true;
    }
    mismatch(type);
    Frame& s = stack_.emplace_back();
    s.type = Frame::Skip;
    s.depth = 1;
    return true;
  }

  bool endSkip() {
    if (--stack_.back().depth == 0) {
      stack_.pop_back();
      if (!stack_.empty() && stack_.back().type == Frame::Array) ++stack_.back().index;
    }
    return true;
  }

  // Notes a value of the wrong type where it stands; ignored members take anything.
  bool mismatch(const char* type) {
    if (stack_.empty()) {
      if (!problem_) problem_ = fmt::format("cannot read {} as {}", type, Table<Manifest>::kName);
      return true;
    }
    Frame& f = stack_.back();
    switch (f.type) {
      case Frame::Skip:
        break;
      case Frame::Object:
        if (f.field >= 0) {
          noteFieldError(f,
                         fmt::format("cannot read {} as \"{}\"", type, keyOf(f.record, f.field)));
        }
        break;
      case Frame::Array:
        if (!f.error) {
          f.error = std::holds_alternative<Strings*>(f.list)
                        ? fmt::format("cannot read {} in \"{}\"", type, f.key)
                        : fmt::format("{}[{}]: cannot read {} as {}", f.key, f.index, type,
                                      elementNameOf(f.list));
        }
        // A container element is counted when its skip ends.
        if (std::strcmp(type, "object") != 0 && std::strcmp(type, "array") != 0) ++f.index;
        break;
    }
    return true;
  }

  Manifest& manifest_;
  std::vector<Frame> stack_;
  std::optional<std::string> problem_;
  std::size_t entries_ = 0;
  bool overLimit_ = false;
};

}  // namespace

Result<Manifest> parse(std::string_view bytes, const PassedBytes& passed) {
  Manifest m;
  if (FileChecker checker; decodeCommonForm(bytes, m, checker, passed)) {
    if (Error err = checker.finish(m)) return fail(err);
    return m;
  }
  // Read where it lies: a copy to decode in place would hold a large list twice at the peak.
  m = Manifest{};
  Decoder decoder(m);
  rapidjson::Reader reader;
  rapidjson::MemoryStream in(bytes.data(), bytes.size());
  // Iterative parsing: a deeply nested document from the network must not exhaust the stack.
  reader.Parse<rapidjson::kParseIterativeFlag>(in, decoder);
  if (decoder.overLimit()) {
    return fail(Error::make(
        fmt::format("decode manifest: more than {} entries in its lists", kMaxListEntries)));
  }
  if (reader.HasParseError()) {
    return fail(Error::make(fmt::format("invalid JSON at offset {}: {}", reader.GetErrorOffset(),
                                        rapidjson::GetParseError_En(reader.GetParseErrorCode()))));
  }
  // RapidJSON takes a NUL byte for the end of the text, so a parse that stops short of the end
  // stopped at one; a raw NUL is never valid JSON.
  if (in.Tell() != bytes.size()) {
    return fail(Error::make(fmt::format("invalid JSON at offset {}: NUL byte", in.Tell())));
  }
  if (decoder.problem()) return fail(Error::make("decode manifest: " + *decoder.problem()));
  if (Error err = m.check()) return fail(err);
  return m;
}

}  // namespace mk::manifest

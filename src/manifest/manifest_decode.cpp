// Decoding of the manifest straight from RapidJSON's event stream into the records: a release
// of tens of thousands of files decodes at several hundred MB/s without building a document.
//
// The rules match a lookup on a whole object: a member whose key equals a field's exactly is
// used, else the last one whose key differs only in ASCII letter case; unknown keys are
// ignored whatever their value; null is the empty value; any other wrong type makes the
// document undecodable. Because a later member may replace an earlier one, a type error is
// only noted against its field and reported when the object ends with that member in force.
#include <fmt/format.h>
#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "manifest/manifest.hpp"

namespace mk::manifest {

namespace {

enum class Kind : std::uint8_t { Manifest, Launcher, Release, File, Chunk };
enum class Type : std::uint8_t { String, Int64, StringList, Launcher, Releases, Files, Chunks };

struct FieldDef {
  std::string_view key;
  Type type;
};

constexpr FieldDef kManifestFields[] = {
    {"version", Type::String},    {"exe", Type::String},  {"args", Type::StringList},
    {"launcher", Type::Launcher}, {"date", Type::String}, {"notes", Type::StringList},
    {"history", Type::Releases},  {"files", Type::Files},
};
constexpr FieldDef kLauncherFields[] = {{"size", Type::Int64}, {"sha256", Type::String}};
constexpr FieldDef kReleaseFields[] = {
    {"version", Type::String}, {"date", Type::String}, {"notes", Type::StringList}};
constexpr FieldDef kFileFields[] = {{"path", Type::String},
                                    {"size", Type::Int64},
                                    {"sha256", Type::String},
                                    {"chunks", Type::Chunks}};
constexpr FieldDef kChunkFields[] = {{"size", Type::Int64}, {"sha256", Type::String}};
constexpr std::size_t kMaxFields = std::size(kManifestFields);

std::span<const FieldDef> fieldsOf(Kind k) {
  switch (k) {
    case Kind::Manifest:
      return kManifestFields;
    case Kind::Launcher:
      return kLauncherFields;
    case Kind::Release:
      return kReleaseFields;
    case Kind::File:
      return kFileFields;
    case Kind::Chunk:
      return kChunkFields;
  }
  return {};
}

const char* nameOf(Kind k) {
  switch (k) {
    case Kind::Manifest:
      return "manifest";
    case Kind::Launcher:
      return "launcher";
    case Kind::Release:
      return "release";
    case Kind::File:
      return "file";
    case Kind::Chunk:
      return "chunk";
  }
  return "object";
}

Kind elementOf(Type t) {
  switch (t) {
    case Type::Releases:
      return Kind::Release;
    case Type::Files:
      return Kind::File;
    default:
      return Kind::Chunk;
  }
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (static_cast<unsigned>(x - 'A') < 26u) x = static_cast<unsigned char>(x + ('a' - 'A'));
    if (static_cast<unsigned>(y - 'A') < 26u) y = static_cast<unsigned char>(y + ('a' - 'A'));
    if (x != y) return false;
  }
  return true;
}

// The target of one field: exactly one pointer is set, by the field's type.
struct Target {
  std::string* str = nullptr;
  std::int64_t* int64 = nullptr;
  std::vector<std::string>* strings = nullptr;
  std::optional<Launcher>* launcher = nullptr;
  std::vector<Release>* releases = nullptr;
  std::vector<File>* files = nullptr;
  std::vector<Chunk>* chunks = nullptr;
};

Target targetOf(Kind k, void* object, std::size_t field) {
  Target t;
  switch (k) {
    case Kind::Manifest: {
      auto& m = *static_cast<Manifest*>(object);
      switch (field) {
        case 0:
          t.str = &m.version;
          break;
        case 1:
          t.str = &m.exe;
          break;
        case 2:
          t.strings = &m.args;
          break;
        case 3:
          t.launcher = &m.launcher;
          break;
        case 4:
          t.str = &m.date;
          break;
        case 5:
          t.strings = &m.notes;
          break;
        case 6:
          t.releases = &m.history;
          break;
        default:
          t.files = &m.files;
          break;
      }
      break;
    }
    case Kind::Launcher: {
      auto& l = *static_cast<Launcher*>(object);
      if (field == 0)
        t.int64 = &l.size;
      else
        t.str = &l.sha256;
      break;
    }
    case Kind::Release: {
      auto& r = *static_cast<Release*>(object);
      if (field == 0)
        t.str = &r.version;
      else if (field == 1)
        t.str = &r.date;
      else
        t.strings = &r.notes;
      break;
    }
    case Kind::File: {
      auto& f = *static_cast<File*>(object);
      if (field == 0)
        t.str = &f.path;
      else if (field == 1)
        t.int64 = &f.size;
      else if (field == 2)
        t.str = &f.sha256;
      else
        t.chunks = &f.chunks;
      break;
    }
    case Kind::Chunk: {
      auto& c = *static_cast<Chunk*>(object);
      if (field == 0)
        t.int64 = &c.size;
      else
        t.str = &c.sha256;
      break;
    }
  }
  return t;
}

// Back to the empty value, for a member that replaces an earlier one.
void clear(const Target& t) {
  if (t.str) t.str->clear();
  if (t.int64) *t.int64 = 0;
  if (t.strings) t.strings->clear();
  if (t.launcher) t.launcher->reset();
  if (t.releases) t.releases->clear();
  if (t.files) t.files->clear();
  if (t.chunks) t.chunks->clear();
}

class Decoder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Decoder> {
 public:
  explicit Decoder(Manifest& m) : manifest_(m) { stack_.reserve(8); }

  // The first decoding problem, once the parse has ended.
  const std::optional<std::string>& problem() const { return problem_; }

  bool Null() {
    if (stack_.empty()) return true;  // a null document is the empty manifest
    Frame& f = stack_.back();
    if (f.type == Frame::Array) appendEmpty(f);
    return true;
  }
  bool Bool(bool) { return scalar("bool"); }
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
      Target t = targetOf(f.kind, f.object, static_cast<std::size_t>(f.field));
      if (t.str)
        t.str->assign(s, len);
      else
        mismatch("string");
      return true;
    }
    if (f.type == Frame::Array && f.element == Type::StringList) {
      f.strings->emplace_back(s, len);
      ++f.index;
      return true;
    }
    return mismatch("string");
  }

  bool StartObject() {
    if (stack_.empty()) {
      pushObject(Kind::Manifest, &manifest_);
      return true;
    }
    Frame& f = stack_.back();
    if (f.type == Frame::Object && f.field >= 0) {
      Target t = targetOf(f.kind, f.object, static_cast<std::size_t>(f.field));
      if (t.launcher) {
        t.launcher->emplace();
        pushObject(Kind::Launcher, &**t.launcher);
        return true;
      }
    } else if (f.type == Frame::Array && f.element != Type::StringList) {
      void* element = nullptr;
      if (f.releases) element = &f.releases->emplace_back();
      if (f.files) element = &f.files->emplace_back();
      if (f.chunks) element = &f.chunks->emplace_back();
      pushObject(elementOf(f.element), element);
      return true;
    }
    return container("object");
  }

  bool Key(const char* s, rapidjson::SizeType len, bool) {
    Frame& f = stack_.back();
    if (f.type != Frame::Object) return true;
    std::string_view key(s, len);
    auto fields = fieldsOf(f.kind);
    int exact = -1, folded = -1;
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].key == key) {
        exact = static_cast<int>(i);
        break;
      }
      if (folded < 0 && equalFoldAscii(fields[i].key, key)) folded = static_cast<int>(i);
    }
    int field = exact >= 0 ? exact : folded;
    // The first exact member is final; a case-folded one holds until replaced.
    if (field < 0 || f.match[field] == Match::Exact) {
      f.field = -1;
      return true;
    }
    f.match[field] = exact >= 0 ? Match::Exact : Match::Folded;
    std::erase_if(f.errors, [&](const auto& e) { return e.first == field; });
    clear(targetOf(f.kind, f.object, static_cast<std::size_t>(field)));
    f.field = field;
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
      noteFieldError(parent, fmt::format("{}: {}", fieldsOf(parent.kind)[parent.field].key, *err));
    }
    return true;
  }

  bool StartArray() {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.type == Frame::Object && f.field >= 0) {
        const FieldDef& def = fieldsOf(f.kind)[f.field];
        Target t = targetOf(f.kind, f.object, static_cast<std::size_t>(f.field));
        if (t.strings || t.releases || t.files || t.chunks) {
          Frame& a = stack_.emplace_back();
          a.type = Frame::Array;
          a.element = def.type;
          a.key = def.key;
          a.strings = t.strings;
          a.releases = t.releases;
          a.files = t.files;
          a.chunks = t.chunks;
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

 private:
  enum class Match : std::uint8_t { None, Folded, Exact };

  struct Frame {
    enum { Object, Array, Skip } type = Object;
    // Object: the record being filled, the member in force per field and its type error.
    Kind kind = Kind::Manifest;
    void* object = nullptr;
    int field = -1;  // field of the current member; -1 for an ignored member
    Match match[kMaxFields] = {};
    std::vector<std::pair<int, std::string>> errors;  // by field; rare, so kept aside
    // Array: the list being filled.
    Type element = Type::StringList;
    std::string_view key;
    std::size_t index = 0;
    std::vector<std::string>* strings = nullptr;
    std::vector<Release>* releases = nullptr;
    std::vector<File>* files = nullptr;
    std::vector<Chunk>* chunks = nullptr;
    std::optional<std::string> error;  // the first element's problem
    // Skip: nesting depth of a value that is ignored or of the wrong type.
    std::int64_t depth = 0;
  };

  void pushObject(Kind k, void* object) {
    Frame& f = stack_.emplace_back();
    f.kind = k;
    f.object = object;
  }

  static void noteFieldError(Frame& f, std::string msg) {
    if (f.field < 0) return;
    for (const auto& e : f.errors) {
      if (e.first == f.field) return;
    }
    f.errors.emplace_back(f.field, std::move(msg));
  }

  void appendEmpty(Frame& f) {
    if (f.strings) f.strings->emplace_back();
    if (f.releases) f.releases->emplace_back();
    if (f.files) f.files->emplace_back();
    if (f.chunks) f.chunks->emplace_back();
    ++f.index;
  }

  bool integer(std::int64_t v) {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.type == Frame::Object && f.field >= 0) {
        Target t = targetOf(f.kind, f.object, static_cast<std::size_t>(f.field));
        if (t.int64) {
          *t.int64 = v;
          return true;
        }
      }
    }
    return scalar("number");
  }

  bool notAnInt64() {
    if (!stack_.empty()) {
      Frame& f = stack_.back();
      if (f.type == Frame::Object && f.field >= 0 &&
          fieldsOf(f.kind)[f.field].type == Type::Int64) {
        noteFieldError(f, fmt::format("number for \"{}\" is not a 64-bit integer",
                                      fieldsOf(f.kind)[f.field].key));
        return true;
      }
    }
    return scalar("number");
  }

  bool scalar(const char* type) { return mismatch(type); }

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
      if (!problem_) problem_ = fmt::format("cannot read {} as manifest", type);
      return true;
    }
    Frame& f = stack_.back();
    switch (f.type) {
      case Frame::Skip:
        break;
      case Frame::Object:
        if (f.field >= 0) {
          noteFieldError(
              f, fmt::format("cannot read {} as \"{}\"", type, fieldsOf(f.kind)[f.field].key));
        }
        break;
      case Frame::Array:
        if (!f.error) {
          f.error = f.element == Type::StringList
                        ? fmt::format("cannot read {} in \"{}\"", type, f.key)
                        : fmt::format("{}[{}]: cannot read {} as {}", f.key, f.index, type,
                                      nameOf(elementOf(f.element)));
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
};

}  // namespace

Result<Manifest> parse(std::string_view bytes) {
  // Strings are decoded in place in a copy of the text.
  std::string text(bytes);
  Manifest m;
  Decoder decoder(m);
  rapidjson::Reader reader;
  rapidjson::InsituStringStream in(text.data());
  // Iterative parsing: a deeply nested document from the network must not exhaust the stack.
  reader.Parse<rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag>(in, decoder);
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

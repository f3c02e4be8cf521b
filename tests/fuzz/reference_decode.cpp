// An independent decoder of the manifest over a whole RapidJSON document, kept as the
// reference the streaming decoder is fuzzed against: both must accept the same documents, decode
// them to the same records and report the same first problem.
#include "reference_decode.hpp"

#include <fmt/format.h>
#include <rapidjson/document.h>
#include <rapidjson/error/en.h>

#include <string>

#include "base/json.hpp"

namespace mk::manifest {

namespace {

using rapidjson::Value;
// A decoding failure: the message, without location; the caller adds where it happened.
using Problem = std::optional<std::string>;

const char* typeName(const Value& v) {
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

std::string at(std::string_view list, std::size_t i) { return fmt::format("{}[{}]", list, i); }

Problem expectObject(const Value& v, std::string_view what) {
  if (v.IsObject()) return std::nullopt;
  return fmt::format("cannot read {} as {}", typeName(v), what);
}

// Runs each reader in turn; the first problem wins.
template <class... F>
Problem firstOf(F&&... readers) {
  Problem p;
  ((p = p ? p : readers()), ...);
  return p;
}

// json::readString for a digest: the same rules, into the record's own text type.
Problem readDigest(const Value& v, std::string_view key, DigestText& out) {
  std::string s = out.str();
  Problem p = json::readString(v, key, s);
  out = s;
  return p;
}

Problem readDelta(const Value& v, Delta& out) {
  if (v.IsNull()) return std::nullopt;
  if (auto p = expectObject(v, "delta")) return p;
  return firstOf([&] { return readDigest(v, "base", out.base); },
                 [&] { return json::readInt64(v, "size", out.size); });
}

// Reads the list under key with one reader per element; null or missing leaves it empty.
template <class T, class ReadOne>
Problem readList(const Value& obj, std::string_view key, std::vector<T>& out, ReadOne readOne) {
  const Value* v = json::member(obj, key);
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsArray()) return fmt::format("cannot read {} as \"{}\"", typeName(*v), key);
  out.resize(v->Size());
  for (rapidjson::SizeType i = 0; i < v->Size(); ++i) {
    if (auto p = readOne((*v)[i], out[i])) return at(key, i) + ": " + *p;
  }
  return std::nullopt;
}

Problem readChunk(const Value& v, Chunk& out) {
  if (v.IsNull()) return std::nullopt;
  if (auto p = expectObject(v, "chunk")) return p;
  return firstOf([&] { return json::readInt64(v, "size", out.size); },
                 [&] { return readDigest(v, "sha256", out.sha256); },
                 [&] { return readList(v, "deltas", out.deltas, readDelta); });
}

Problem readFileEntry(const Value& v, File& out) {
  if (v.IsNull()) return std::nullopt;
  if (auto p = expectObject(v, "file")) return p;
  if (auto p = firstOf([&] { return json::readString(v, "path", out.path); },
                       [&] { return json::readInt64(v, "size", out.size); },
                       [&] { return readDigest(v, "sha256", out.sha256); })) {
    return p;
  }
  const Value* chunks = json::member(v, "chunks");
  if (chunks == nullptr || chunks->IsNull()) return std::nullopt;
  if (!chunks->IsArray()) return fmt::format("cannot read {} as \"chunks\"", typeName(*chunks));
  out.chunks.resize(chunks->Size());
  for (rapidjson::SizeType i = 0; i < chunks->Size(); ++i) {
    if (auto p = readChunk((*chunks)[i], out.chunks[i])) return at("chunks", i) + ": " + *p;
  }
  return std::nullopt;
}

Problem readRelease(const Value& v, Release& out) {
  if (v.IsNull()) return std::nullopt;
  if (auto p = expectObject(v, "release")) return p;
  return firstOf([&] { return json::readString(v, "version", out.version); },
                 [&] { return json::readString(v, "date", out.date); },
                 [&] { return json::readStringList(v, "notes", out.notes); });
}

Problem readLauncher(const Value& obj, std::optional<Launcher>& out) {
  const Value* v = json::member(obj, "launcher");
  if (v == nullptr || v->IsNull()) return std::nullopt;
  if (!v->IsObject()) return fmt::format("cannot read {} as \"launcher\"", typeName(*v));
  Launcher l;
  if (auto p = firstOf([&] { return json::readInt64(*v, "size", l.size); },
                       [&] { return readDigest(*v, "sha256", l.sha256); })) {
    return "launcher: " + *p;
  }
  out = std::move(l);
  return std::nullopt;
}

Problem decode(const Value& root, Manifest& m) {
  // A document that is just null decodes to the empty manifest, which Check then refuses.
  if (root.IsNull()) return std::nullopt;
  if (auto p = expectObject(root, "manifest")) return p;
  return firstOf([&] { return json::readString(root, "version", m.version); },
                 [&] { return json::readString(root, "exe", m.exe); },
                 [&] { return json::readStringList(root, "args", m.args); },
                 [&] { return readLauncher(root, m.launcher); },
                 [&] { return json::readString(root, "date", m.date); },
                 [&] { return json::readStringList(root, "notes", m.notes); },
                 [&] { return readList(root, "history", m.history, readRelease); },
                 [&] { return readList(root, "files", m.files, readFileEntry); });
}

}  // namespace

Result<Manifest> referenceParse(std::string_view bytes) {
  rapidjson::Document doc;
  // From a terminated copy: the (text, length) form goes through a stream that drops stray
  // byte-order-mark bytes at the start, which JSON does not allow.
  std::string text(bytes);
  doc.Parse<rapidjson::kParseIterativeFlag>(text.c_str());
  if (doc.HasParseError()) {
    return fail(Error::make(fmt::format("invalid JSON at offset {}: {}", doc.GetErrorOffset(),
                                        rapidjson::GetParseError_En(doc.GetParseError()))));
  }
  Manifest m;
  if (auto p = decode(doc, m)) return fail(Error::make("decode manifest: " + *p));
  if (Error err = m.check()) return fail(err);
  return m;
}

}  // namespace mk::manifest

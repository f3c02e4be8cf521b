#include "engine/leftover_parts.hpp"

#include <set>
#include <string>
#include <vector>

#include "base/json.hpp"
#include "engine/transfer.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

constexpr std::string_view kKey = "Downloading";
// A release of a few hundred thousand files still fits.
constexpr std::int64_t kRecordLimit = std::int64_t{256} << 20;

}  // namespace

void LeftoverParts::removeUnplanned(const manifest::Manifest& m, const RunPlan& plan) const {
  auto text = readFile(record_, kRecordLimit);
  if (!text) return;
  rapidjson::Document doc;
  std::vector<std::string> recorded;
  if (!json::parse(doc, *text).ok() || json::readStringList(doc, kKey, recorded)) return;

  std::set<std::string_view> planned;
  for (const FilePlan& f : plan.files) planned.insert(f.file->path);
  std::set<std::string_view> listed;
  for (const manifest::File& f : m.files) listed.insert(f.path);
  for (const std::string& path : recorded) {
    if (!manifest::safePath(path) || planned.contains(path)) continue;
    // A release may list a file of that name itself; it is no leftover of ours.
    if (listed.contains(path + ".part")) continue;
    if (checkNoLinks(game_, path)) continue;
    std::filesystem::path part = partPath(joinManifestPath(game_, path));
    if (auto st = linkStatus(part); !st || st->isDir) continue;
    (void)removeFile(part);  // one that cannot go now is tried again by the next run
  }
}

Error LeftoverParts::record(const RunPlan& plan) const {
  json::Writer w(false);
  w.beginObject().key(kKey).beginArray();
  for (const FilePlan& f : plan.files) w.string(f.file->path);
  w.endArray().endObject();
  return writeFile(record_, w.str());
}

Error LeftoverParts::clear() const {
  Error err = removeFile(record_);
  if (err && isNotFoundCode(err.code())) return {};
  return err;
}

}  // namespace mk

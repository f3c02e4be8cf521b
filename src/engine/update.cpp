#include "engine/update.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "base/text.hpp"
#include "engine/chunked.hpp"
#include "engine/client.hpp"
#include "engine/download.hpp"
#include "engine/selfupdate.hpp"
#include "engine/progress.hpp"
#include "engine/ui.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

struct ChunkPlan {
  LocalChunkMap local;
  ResumePoint resume;
};

std::filesystem::path installedPath(const Launcher& l) { return l.base / ".installed.json"; }

}  // namespace

UpdateResult update(const Engine& e, bool checkedBefore) {
  e.sink.status("Checking for updates");
  auto raw = e.server().fetchManifestBytes();
  if (!raw) return {.err = raw.error()};
  auto parsed = manifest::parse(*raw);
  if (!parsed) return {.err = parsed.error()};
  auto m = std::make_shared<const manifest::Manifest>(std::move(*parsed));

  SelfUpdateResult self = selfUpdate(e, *m);
  if (self.err) {
    e.sink.detail("Launcher update skipped: " + self.err.text());
  } else if (self.replaced) {
    return {.manifest = m, .replaced = true, .exitCode = self.exitCode};
  }
  e.sink.latest(m);

  if (checkedBefore) {
    auto before = readFile(installedPath(e.launcher));
    if (before && *before == *raw && e.launcher.installed()) return {.manifest = m};
  }
  return {.manifest = m, .err = apply(e, *m, *raw)};
}

Error apply(const Engine& e, const manifest::Manifest& m, std::string_view raw) {
  Launcher& l = e.launcher;
  FileStateCache& files = l.files;
  e.sink.detail("Latest version: " + m.version);
  if (Error err = makeDirs(l.game)) return err;
  e.sink.installing();
  e.sink.status("Checking game files");
  // The first save of this run's hashing comes after a second of work, not after the first file.
  files.startRun(e.clock.now());

  std::vector<const manifest::File*> stale;
  std::unordered_map<std::string, ChunkPlan> plans;
  std::int64_t planned = 0;
  for (const auto& f : m.files) {
    auto ok = upToDate(l.game, files, &e.sink, e.clock.now(), f);
    if (!ok) {
      // What was hashed so far is kept for the next run.
      (void)files.flush(e.clock.now());
      return ok.error();
    }
    if (*ok) continue;
    stale.push_back(&f);
    if (f.chunks.empty()) {
      planned += f.size;
      continue;
    }
    ChunkPlan plan{scanOld(l.game, f, &e.sink), scanPart(l.game, f, &e.sink)};
    for (std::size_t i = static_cast<std::size_t>(plan.resume.chunks); i < f.chunks.size(); ++i) {
      if (!plan.local.contains(f.chunks[i].sha256)) planned += f.chunks[i].size;
    }
    plans[f.path] = std::move(plan);
  }

  removeStale(l.game, files, e.clock.now(), m);

  if (!stale.empty()) {
    // Until the run completes no release counts as installed, so an interruption is never
    // mistaken for a complete game.
    if (Error err = removeFile(installedPath(l)); err && statFile(installedPath(l))) return err;
    e.sink.status("Downloading version " + m.version);
    e.sink.detail(fmt::format("{} file(s), {}", stale.size(), human(planned)));
    Progress p = newProgress(e, planned);
    ServerClient server = e.server();
    for (const manifest::File* f : stale) {
      Error err;
      if (f->chunks.empty()) {
        err = download(server, files, l.game, *f, p);
      } else {
        ChunkPlan& plan = plans[f->path];
        err = downloadChunked(server, files, l.game, *f, plan.local, std::move(plan.resume), p);
      }
      if (err) {
        (void)files.flush(e.clock.now());  // the cache only saves work
        return err.wrap(f->path);
      }
    }
    (void)files.flush(e.clock.now());  // the cache only saves work
    p.done();
  }

  // These two say what is installed: a release that cannot be recorded is not "Up to date".
  if (Error err = writeFile(l.game / "version.txt", m.version + "\n")) return err;
  if (Error err = writeFile(installedPath(l), raw)) return err;
  e.sink.status("Up to date (" + m.version + ")");
  return {};
}

Result<bool> upToDate(const std::filesystem::path& game, FileStateCache& files, UpdateSink* sink,
                      Nanos now, const manifest::File& f) {
  std::filesystem::path target = joinManifestPath(game, f.path);
  auto st = statFile(target);
  if (!st || st->size != f.size) return false;
  if (const FileState* known = files.find(f.path);
      known != nullptr && known->size == st->size && known->modTime == st->modTimeNs) {
    return known->sha256 == f.sha256;
  }
  if (sink != nullptr) sink->detail("Verifying " + f.path);
  auto hash = manifest::hashFile(target);
  if (!hash) return fail(hash.error());
  files.set(f.path, FileState{hash->size, st->modTimeNs, hash->sha256});
  (void)files.saveThrottled(now);  // the cache only saves work
  return hash->sha256 == f.sha256;
}

void removeStale(const std::filesystem::path& game, FileStateCache& files, Nanos now,
                 const manifest::Manifest& m) {
  std::set<std::string_view> listed;
  for (const auto& f : m.files) listed.insert(f.path);
  std::vector<std::string> dropped;
  for (const auto& [path, state] : files.entries()) {
    if (!listed.contains(path) && manifest::safePath(path)) dropped.push_back(path);
  }
  for (const std::string& path : dropped) {
    // A file that cannot be removed stays behind; it is no longer part of any release.
    (void)removeFile(joinManifestPath(game, path));
    files.erase(path);
  }
  (void)files.flush(now);  // the cache only saves work
}

bool isLocked(const Error& err) {
  if (!err) return false;
  if (err.fromFileOp() &&
      lowerAscii(err.text()).find("used by another process") != std::string::npos) {
    return true;
  }
  return isInUseCode(err.code());
}

}  // namespace mk

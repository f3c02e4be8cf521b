#include "engine/update.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "base/text.hpp"
#include "engine/chunked.hpp"
#include "engine/client.hpp"
#include "engine/download.hpp"
#include "engine/fetch_ahead.hpp"
#include "engine/install_batch.hpp"
#include "engine/selfupdate.hpp"
#include "engine/progress.hpp"
#include "engine/release_check.hpp"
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
  ServerClient server = e.server();
  auto fetched = fetchRelease(server, e.launcher.publisherKey, e.launcher.sequenceFloor);
  if (!fetched) return {.err = fetched.error()};
  const std::string* raw = &fetched->bytes;
  auto parsed = manifest::parse(*raw);
  if (!parsed) return {.err = parsed.error()};
  auto m = std::make_shared<const manifest::Manifest>(std::move(*parsed));

  SelfUpdateResult self = selfUpdate(e, *m, fetched->sequence);
  if (self.err && self.stopsRun) return {.manifest = m, .err = self.err};
  if (self.err) {
    e.sink.detail("Launcher update skipped: " + self.err.text());
  } else if (self.replaced) {
    return {.manifest = m, .replaced = true, .exitCode = self.exitCode};
  }
  e.sink.latest(m);

  if (checkedBefore && !e.launcher.repair) {
    // Compared a piece at a time: a large release's list is not held twice.
    if (fileHolds(installedPath(e.launcher), *raw) && e.launcher.installed()) {
      return {.manifest = m};
    }
  }
  Error err = apply(e, *m, *raw, fetched->sequence);
  // A run that changed nothing raised no floor on the way: the installed release raises it.
  if (!err) err = raiseSequenceFloor(e.launcher.sequenceFloor, fetched->sequence);
  return {.manifest = m, .err = err};
}

Error apply(const Engine& e, const manifest::Manifest& m, std::string_view raw,
            std::uint64_t sequence) {
  Launcher& l = e.launcher;
  FileStateCache& files = l.files;
  e.sink.detail("Latest version: " + m.version);
  // A link inside the game folder would let the release write or delete elsewhere: refused
  // before anything is read, written or removed.
  LinkCheck links(l.game);
  for (const auto& f : m.files) {
    if (Error err = links.check(f.path)) return err;
  }
  if (Error err = makeDirs(l.game)) return err;
  e.sink.installing();
  e.sink.status("Checking game files");
  // The first save of this run's hashing comes after a second of work, not after the first file.
  files.startRun(e.clock.now());

  const bool trustCache = !l.repair;
  std::vector<const manifest::File*> stale;
  std::unordered_map<std::string, ChunkPlan> plans;
  std::int64_t planned = 0;
  std::int64_t needed = 0;  // bytes the new .part files take on disk
  for (const auto& f : m.files) {
    auto ok = upToDate(l.game, files, &e.sink, e.clock.now(), f, trustCache);
    if (!ok) {
      // What was hashed so far is kept for the next run.
      (void)files.flush(e.clock.now());
      return ok.error();
    }
    if (*ok) continue;
    stale.push_back(&f);
    if (f.chunks.empty()) {
      planned += f.size;
      std::int64_t have = 0;
      if (auto part = statFile(partPath(joinManifestPath(l.game, f.path)))) have = part->size;
      needed += have <= f.size ? f.size - have : f.size;
      continue;
    }
    ChunkPlan plan{scanOld(l.game, f, &e.sink), scanPart(l.game, f, &e.sink)};
    for (std::size_t i = static_cast<std::size_t>(plan.resume.chunks); i < f.chunks.size(); ++i) {
      if (!plan.local.contains(f.chunks[i].sha256)) planned += f.chunks[i].size;
    }
    needed += f.size - plan.resume.size;
    plans[f.path] = std::move(plan);
  }
  // What was hashed is kept even when the run stops below.
  (void)files.flush(e.clock.now());

  if (!stale.empty()) {
    // Said before anything changes: a download that fills the disk half way helps no one.
    auto free = freeSpace(l.game);
    if (free && *free < needed) {
      return Error::make(fmt::format(fmt::runtime(kNotEnoughSpace), human(needed), human(*free)));
    }
  }

  if (!stale.empty() || !droppedPaths(files, m).empty()) {
    // Until the run completes no release counts as installed, so an interruption is never
    // mistaken for a complete game. Gone before the first change, removals included; the
    // release it replaces must not be taken again afterwards.
    if (Error err = raiseFloorBeforeChange(l.sequenceFloor, sequence)) return err;
    if (Error err = removeFile(installedPath(l)); err && statFile(installedPath(l))) return err;
  }
  removeStale(l.game, files, e.clock.now(), m);

  if (!stale.empty()) {
    e.sink.status("Downloading version " + m.version);
    e.sink.detail(fmt::format("{} file(s), {}", stale.size(), human(planned)));
    Progress p = newProgress(e, planned);
    ServerClient server = e.server();
    InstallBatch installs(files, e.clock);
    // The chunks each chunked file takes from the server, which connections may fetch ahead.
    std::vector<std::vector<std::size_t>> serverChunks(stale.size());
    for (std::size_t i = 0; i < stale.size(); ++i) {
      const manifest::File& f = *stale[i];
      if (f.chunks.empty()) continue;
      const ChunkPlan& plan = plans[f.path];
      for (auto c = static_cast<std::size_t>(plan.resume.chunks); c < f.chunks.size(); ++c) {
        if (!reusable(plan.local, f.chunks[c])) serverChunks[i].push_back(c);
      }
    }
    FetchAhead ahead(l.settings, *l.client, l.game, stale, e.pause, e.clock, e.fetchAhead,
                     serverChunks);
    for (std::size_t i = 0; i < stale.size(); ++i) {
      const manifest::File* f = stale[i];
      std::optional<Error> earlier = ahead.claim(i);
      Error err;
      if (f->chunks.empty()) {
        err = download(server, installs, l.game, *f, p, std::move(earlier));
      } else {
        ChunkPlan& plan = plans[f->path];
        err = downloadChunked(server, installs, l.game, *f, plan.local, std::move(plan.resume), p,
                              &ahead, i);
      }
      if (err) {
        // The files finished so far are put in place; the run still fails.
        (void)installs.commit();
        (void)files.flush(e.clock.now());  // the cache only saves work
        return err.wrap(f->path);
      }
    }
    if (Error err = installs.commit()) return err;
    p.done();
  }

  // These say what is installed: a release that cannot be recorded is not "Up to date".
  if (Error err = files.flush(e.clock.now())) return err;
  if (Error err = writeFile(l.game / "version.txt", m.version + "\n")) return err;
  if (Error err = writeFile(installedPath(l), raw)) return err;
  l.repair = false;
  e.sink.status("Up to date (" + m.version + ")");
  return {};
}

Result<bool> upToDate(const std::filesystem::path& game, FileStateCache& files, UpdateSink* sink,
                      Nanos now, const manifest::File& f, bool trustCache) {
  std::filesystem::path target = joinManifestPath(game, f.path);
  auto st = statFile(target);
  if (!st || st->size != f.size) return false;
  if (const FileState* known = files.find(f.path); trustCache && known != nullptr &&
                                                   known->size == st->size &&
                                                   known->modTime == st->modTimeNs) {
    return known->sha256 == f.sha256;
  }
  if (sink != nullptr) sink->detail("Verifying " + f.path);
  auto hash = manifest::hashFile(target);
  if (!hash) return fail(hash.error());
  files.set(f.path, FileState{hash->size, st->modTimeNs, hash->sha256});
  (void)files.saveThrottled(now);  // the cache only saves work
  return hash->sha256 == f.sha256;
}

std::vector<std::string> droppedPaths(const FileStateCache& files, const manifest::Manifest& m) {
  std::set<std::string_view> listed;
  for (const auto& f : m.files) listed.insert(f.path);
  std::vector<std::string> dropped;
  for (const auto& [path, state] : files.entries()) {
    if (!listed.contains(path) && manifest::safePath(path)) dropped.push_back(path);
  }
  return dropped;
}

void removeStale(const std::filesystem::path& game, FileStateCache& files, Nanos now,
                 const manifest::Manifest& m) {
  for (const std::string& path : droppedPaths(files, m)) {
    // A file that cannot be removed stays behind; it is no longer part of any release. One
    // reached through a link is not ours to delete.
    if (!checkNoLinks(game, path)) (void)removeFile(joinManifestPath(game, path));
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

#include "engine/update.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "base/sha256.hpp"
#include "base/text.hpp"
#include "engine/chunked.hpp"
#include "engine/client.hpp"
#include "engine/download.hpp"
#include "engine/fetch_ahead.hpp"
#include "engine/file_lookup.hpp"
#include "engine/install_batch.hpp"
#include "engine/leftover_parts.hpp"
#include "engine/plan.hpp"
#include "engine/progress.hpp"
#include "engine/selfupdate.hpp"
#include "engine/release_check.hpp"
#include "engine/ui.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"
#include "platform/paged_file.hpp"

namespace mk {

namespace {

std::filesystem::path installedPath(const Launcher& l) { return l.base / ".installed.json"; }
std::filesystem::path leftoverRecordPath(const Launcher& l) {
  return l.base / ".launcher-downloads.json";
}

// The release .installed.json holds, whose digest the caller knows, parsed from the file with its
// pages let go behind the decoder: the text then never sits whole beside the records made of it,
// which made it the largest part of a large release's check. Checked against the digest first,
// a page at a time as well.
Result<manifest::Manifest> parseRecorded(const std::filesystem::path& record,
                                         const std::string& sha256) {
  auto file = PagedFile::open(record);
  if (!file) return fail(file.error());
  const std::string_view text = file->text();
  constexpr std::size_t kStep = std::size_t{1} << 20;
  Sha256 hash;
  for (std::size_t at = 0; at < text.size(); at += kStep) {
    const std::string_view piece = text.substr(at, kStep);
    hash.update(piece.data(), piece.size());
    file->passed(at + piece.size());
  }
  if (toHex(hash.finish()) != sha256) {
    return fail(Error::make("the installed release's record changed during the check"));
  }
  return manifest::parse(text, [&](std::size_t read) { file->passed(read); });
}

// raw parsed, or the release parsed last when raw is its exact bytes: hashing costs a tenth of
// parsing. knownSha256: raw's digest when the caller has it, else empty. recorded: .installed.json
// holds raw, which is then let go and parsed from there.
Result<std::shared_ptr<const manifest::Manifest>> parseRelease(Launcher& l, std::string& raw,
                                                               std::string knownSha256,
                                                               bool recorded) {
  std::string digest = knownSha256.empty() ? sha256Hex(raw) : std::move(knownSha256);
  if (recorded) std::string().swap(raw);
  if (l.lastParsed.manifest && digest == l.lastParsed.sha256) return l.lastParsed.manifest;
  auto parsed = recorded ? parseRecorded(installedPath(l), digest) : manifest::parse(raw);
  if (!parsed) return fail(parsed.error());
  auto m = std::make_shared<const manifest::Manifest>(std::move(*parsed));
  l.lastParsed = {std::move(digest), m};
  return m;
}

}  // namespace

UpdateResult update(const Engine& e, bool checkedBefore) {
  e.sink.status("Checking for updates");
  ServerClient server = e.server();
  auto fetched = fetchRelease(server, e.launcher.publisherKey, e.launcher.sequenceFloor);
  if (!fetched) return {.err = fetched.error()};
  std::string& raw = fetched->bytes;
  // Compared a piece at a time: a large release's list is not held twice.
  const bool recorded = fileHolds(installedPath(e.launcher), raw);
  auto parsed = parseRelease(e.launcher, raw, std::move(fetched->sha256), recorded);
  if (!parsed) return {.err = parsed.error()};
  std::shared_ptr<const manifest::Manifest> m = std::move(*parsed);

  SelfUpdateResult self = selfUpdate(e, *m, fetched->sequence);
  if (self.err && self.stopsRun) return {.manifest = m, .err = self.err};
  if (self.err) {
    e.sink.detail("Launcher update skipped: " + self.err.text());
  } else if (self.replaced) {
    return {.manifest = m, .replaced = true, .exitCode = self.exitCode};
  }
  e.sink.latest(m);

  // When .installed.json holds the text it is already let go: it need not stay beside the
  // release's records and the cache's.
  ReleaseText text{.bytes = raw, .recorded = recorded, .sha256 = e.launcher.lastParsed.sha256};
  // The recorded release is then m itself, installed while its game executable is there.
  if (checkedBefore && !e.launcher.repair && text.recorded &&
      statFile(joinManifestPath(e.launcher.game, m->exe))) {
    return {.manifest = m};
  }
  // Read beside the look at the game folder, after the text is gone.
  e.launcher.files.load();
  Error err = apply(e, *m, std::move(text), fetched->sequence);
  // A run that changed nothing raised no floor on the way: the installed release raises it.
  if (err.ok()) err = raiseSequenceFloor(e.launcher.sequenceFloor, fetched->sequence);
  return {.manifest = m, .err = err};
}

namespace {

// Judges every file of m by its status in found (same order); each stale one is planned. An
// error of hashing ends it.
Result<RunPlan> planRun(const Engine& e, const manifest::Manifest& m, const FoundFiles& found) {
  Launcher& l = e.launcher;
  // The first save of this run's hashing comes after a second of work, not after the first file.
  l.files.startRun(e.clock.now());
  RunPlan plan;
  RecordedRelease recorded(installedPath(l));
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    const manifest::File& f = m.files[i];
    auto ok = upToDate(l.game, l.files, &e.sink, e.clock.now(), f, found[i], !l.repair);
    if (!ok) {
      // What was hashed so far is kept for the next run.
      (void)l.files.flush(e.clock.now());
      return fail(ok.error());
    }
    if (!*ok) {
      // With repair set nothing the cache says is taken on trust: the copy is cut and hashed.
      const manifest::File* copy = l.repair ? nullptr : recorded.copyOf(l.game, l.files, f);
      plan.add(planFile(l.game, f, &e.sink, copy));
    }
  }
  // What was hashed is kept even when the run stops below.
  (void)l.files.flush(e.clock.now());
  return plan;
}

// Every file of the plan in order. Each error names the manifest path it is about: a file's
// own, or, for a rename of the install batch, the file whose rename failed.
Error downloadAll(DownloadRun& run) {
  for (std::size_t i = 0; i < run.plan.files.size(); ++i) {
    const FilePlan& f = run.plan.files[i];
    if (Error err = f.chunked() ? downloadChunked(run, i) : downloadWhole(run, i)) {
      // The files finished so far are put in place; the run still fails with this error.
      (void)run.installs.commit();
      return err.wrap(f.file->path);
    }
    if (run.installs.full()) {
      if (Error err = run.installs.commit()) return err;
    }
  }
  return run.installs.commit();
}

// Downloads the plan's files, with connections fetching ahead of the loop.
Error download(const Engine& e, RunPlan& plan) {
  Launcher& l = e.launcher;
  Progress p = newProgress(e, plan.fromServer);
  ServerClient server = e.server();
  ObjectFetcher fetcher(server, pauseFlag(e.pause));
  InstallBatch installs(l.files, e.clock);
  // The workers never prompt: the password is the loop's to ask for.
  FetchAhead ahead(plan, ServerClient(l.settings, *l.client, nullptr), e.pause, e.clock);
  if (Error err = ahead.start(e.fetchAhead)) return err;
  DownloadRun run{plan, fetcher, installs, p, &ahead};
  Error err = downloadAll(run);
  if (err) {
    (void)l.files.flush(e.clock.now());  // the cache only saves work
    return err;
  }
  p.done();
  return {};
}

}  // namespace

Error apply(const Engine& e, const manifest::Manifest& m, ReleaseText text,
            std::uint64_t sequence) {
  Launcher& l = e.launcher;
  e.sink.detail("Latest version: " + m.version);
  // A link inside the game folder would let the release write or delete elsewhere: refused
  // before anything is read, written or removed. The same look gives each file's status.
  auto looked = lookUpFiles(l.game, m.files, lookUpParts(m.files.size()));
  if (!looked) return looked.error();
  const FoundFiles& found = *looked;
  if (Error err = makeDirs(l.game)) return err;
  e.sink.installing();
  e.sink.status("Checking game files");

  auto planned = planRun(e, m, found);
  if (!planned) return planned.error();
  RunPlan& plan = *planned;
  const LeftoverParts leftovers(leftoverRecordPath(l), l.game);
  // Parts an unfinished earlier run left of files this one does not fetch only take room.
  leftovers.removeUnplanned(m, plan);

  if (!plan.files.empty()) {
    // Said before anything changes: a download that fills the disk half way helps no one.
    auto free = freeSpace(l.game);
    if (free && *free < plan.diskNeeded) {
      return Error::make(
          fmt::format(fmt::runtime(kNotEnoughSpace), human(plan.diskNeeded), human(*free)));
    }
  }

  const std::vector<std::string> dropped = droppedPaths(l.files, m);
  const bool changes = !plan.files.empty() || !dropped.empty();
  std::string readBack;
  if (changes) {
    if (text.recorded && text.bytes.empty()) {
      // Let go by the caller: read back before the record goes, and only if it still holds them.
      auto back = readFile(installedPath(l));
      if (!back || sha256Hex(*back) != text.sha256) {
        return Error::make("the installed release's record changed during the check");
      }
      readBack = std::move(*back);
      text.bytes = readBack;
    }
    // Until the run completes no release counts as installed, so an interruption is never
    // mistaken for a complete game. Gone before the first change, removals included; the
    // release it replaces must not be taken again afterwards.
    if (Error err = raiseFloorBeforeChange(l.sequenceFloor, sequence)) return err;
    if (Error err = removeFile(installedPath(l)); err && statFile(installedPath(l))) return err;
  }
  removeStale(l.game, l.files, e.clock.now(), dropped);

  if (!plan.files.empty()) {
    e.sink.status("Downloading version " + m.version);
    e.sink.detail(fmt::format("{} file(s), {}", plan.files.size(), human(plan.fromServer)));
    // The next run must find what this one leaves behind if it ends early.
    if (Error err = leftovers.record(plan)) return err;
    if (Error err = download(e, plan)) return err;
  }

  // These say what is installed: a release that cannot be recorded is not "Up to date".
  if (Error err = l.files.flush(e.clock.now())) return err;
  const std::string versionText = m.version + "\n";
  // A run that found everything in place leaves records that already say so as they are:
  // rewriting and flushing a large release's list cost more than the whole check.
  // A link in its place is replaced, never read through.
  if (checkNoLinks(l.game, "version.txt") || !fileHolds(l.game / "version.txt", versionText)) {
    if (Error err = writeFile(l.game / "version.txt", versionText)) return err;
  }
  if ((changes || !text.recorded) && !fileHolds(installedPath(l), text.bytes)) {
    if (Error err = writeFile(installedPath(l), text.bytes)) return err;
  }
  (void)leftovers.clear();  // a record left behind only costs the next run a look
  l.repair = false;
  e.sink.status("Up to date (" + m.version + ")");
  return {};
}

Result<bool> upToDate(const std::filesystem::path& game, FileStateCache& files, UpdateSink* sink,
                      Nanos now, const manifest::File& f, const std::optional<FileStatus>& st,
                      bool trustCache) {
  if (!st || st->size != f.size) return false;
  if (const FileState* known = files.find(f.path); trustCache && known != nullptr &&
                                                   known->size == st->size &&
                                                   known->modTime == st->modTimeNs) {
    return known->sha256.matches(f.sha256);
  }
  if (sink != nullptr) sink->detail("Verifying " + f.path);
  auto hash = manifest::hashFile(joinManifestPath(game, f.path));
  if (!hash) return fail(hash.error());
  files.set(f.path, FileState{hash->size, st->modTimeNs, hash->sha256});
  (void)files.saveThrottled(now);  // the cache only saves work
  return hash->sha256 == f.sha256;
}

namespace {

// The cache's paths, in its byte order, that listed (the same order, each path through pathOf)
// does not hold.
template <class Listed, class PathOf>
std::vector<std::string> unlisted(const FileStateCache& files, const Listed& listed,
                                  PathOf pathOf) {
  std::vector<std::string> dropped;
  auto next = listed.begin();
  for (const auto& [path, state] : files.entries()) {
    next = std::ranges::lower_bound(next, listed.end(), std::string_view(path), {}, pathOf);
    if ((next == listed.end() || pathOf(*next) != path) && manifest::safePath(path)) {
      dropped.emplace_back(path);
    }
  }
  return dropped;
}

}  // namespace

std::vector<std::string> droppedPaths(const FileStateCache& files, const manifest::Manifest& m) {
  // One walk along both lists in the cache's byte order. A release is usually listed in it
  // already and is then walked as it is: a sorted copy of its paths would come on top of the
  // release's records and the cache's at the run's peak.
  auto pathOf = [](const manifest::File& f) -> std::string_view { return f.path; };
  if (std::ranges::is_sorted(m.files, {}, pathOf)) return unlisted(files, m.files, pathOf);
  std::vector<std::string_view> listed;
  listed.reserve(m.files.size());
  for (const auto& f : m.files) listed.emplace_back(f.path);
  std::ranges::sort(listed);
  return unlisted(files, listed, std::identity{});
}

void removeStale(const std::filesystem::path& game, FileStateCache& files, Nanos now,
                 const std::vector<std::string>& dropped) {
  for (const std::string& path : dropped) {
    // A file that cannot be removed stays behind; it is no longer part of any release. One
    // reached through a link is not ours to delete.
    if (!checkNoLinks(game, path)) (void)removeFile(joinManifestPath(game, path));
    files.erase(path);
  }
  (void)files.flush(now);  // the cache only saves work
}

bool isLocked(const Error& err) {
  if (err.ok()) return false;
  if (err.fromFileOp() &&
      lowerAscii(err.text()).find("used by another process") != std::string::npos) {
    return true;
  }
  return isInUseCode(err.code());
}

}  // namespace mk

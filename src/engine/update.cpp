#include "engine/update.hpp"

#include <fmt/format.h>

#include <set>
#include <unordered_map>

#include "base/text.hpp"
#include "engine/chunked.hpp"
#include "engine/client.hpp"
#include "engine/download.hpp"
#include "engine/selfupdate.hpp"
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

UpdateResult update(Launcher& l, bool checkedBefore) {
  l.ui->status("Checking for updates");
  auto raw = fetchManifestBytes(l);
  if (!raw) return {nullptr, false, raw.error()};
  auto parsed = manifest::parse(*raw);
  if (!parsed) return {nullptr, false, parsed.error()};
  auto m = std::make_shared<const manifest::Manifest>(std::move(*parsed));

  auto [replaced, selfErr] = selfUpdate(l, *m);
  if (selfErr) {
    l.ui->detail("Launcher update skipped: " + selfErr.text());
  } else if (replaced) {
    return {m, true, {}};
  }
  l.ui->latest(m);

  if (checkedBefore) {
    auto before = readFile(installedPath(l));
    if (before && *before == *raw && l.installed()) return {m, false, {}};
  }
  return {m, false, apply(l, *m, *raw)};
}

Error apply(Launcher& l, const manifest::Manifest& m, std::string_view raw) {
  l.ui->detail("Latest version: " + m.version);
  if (Error e = makeDirs(l.game)) return e;
  l.ui->installing();
  l.ui->status("Checking game files");
  // The first save of this run's hashing comes after a second of work, not after the first file.
  l.lastStateSave = l.clock->now();

  std::vector<const manifest::File*> stale;
  std::unordered_map<std::string, ChunkPlan> plans;
  std::int64_t planned = 0;
  for (const auto& f : m.files) {
    auto ok = upToDate(l, f);
    if (!ok) return ok.error();
    if (*ok) continue;
    stale.push_back(&f);
    if (f.chunks.empty()) {
      planned += f.size;
      continue;
    }
    ChunkPlan plan{scanOld(l, f), scanPart(l, f)};
    for (std::size_t i = static_cast<std::size_t>(plan.resume.chunks); i < f.chunks.size(); ++i) {
      if (!plan.local.contains(f.chunks[i].sha256)) planned += f.chunks[i].size;
    }
    plans[f.path] = std::move(plan);
  }

  removeStale(l, m);

  if (!stale.empty()) {
    // Until the run completes no release counts as installed, so an interruption is never
    // mistaken for a complete game.
    removeFile(installedPath(l));
    l.ui->status("Downloading version " + m.version);
    l.ui->detail(fmt::format("{} file(s), {}", stale.size(), human(planned)));
    Progress p = newProgress(l, planned);
    for (const manifest::File* f : stale) {
      Error err;
      if (f->chunks.empty()) {
        err = download(l, *f, p);
      } else {
        const ChunkPlan& plan = plans[f->path];
        err = downloadChunked(l, *f, plan.local, plan.resume, p);
      }
      if (err) {
        flushState(l);
        return err.wrap(f->path);
      }
    }
    flushState(l);
    p.done();
  }

  writeFile(l.game / "version.txt", m.version + "\n");
  writeFile(installedPath(l), raw);
  l.ui->status("Up to date (" + m.version + ")");
  return {};
}

Result<bool> upToDate(Launcher& l, const manifest::File& f) {
  std::filesystem::path target = joinManifestPath(l.game, f.path);
  auto st = statFile(target);
  if (!st || st->size != f.size) return false;
  if (auto it = l.state.find(f.path);
      it != l.state.end() && it->second.size == st->size && it->second.modTime == st->modTimeNs) {
    return it->second.sha256 == f.sha256;
  }
  l.ui->detail("Verifying " + f.path);
  auto hash = manifest::hashFile(target);
  if (!hash) return fail(hash.error());
  l.state[f.path] = FileState{hash->size, st->modTimeNs, hash->sha256};
  stateChanged(l);
  return hash->sha256 == f.sha256;
}

void removeStale(Launcher& l, const manifest::Manifest& m) {
  std::set<std::string_view> listed;
  for (const auto& f : m.files) listed.insert(f.path);
  for (auto it = l.state.begin(); it != l.state.end();) {
    if (listed.contains(it->first) || !manifest::safePath(it->first)) {
      ++it;
      continue;
    }
    removeFile(joinManifestPath(l.game, it->first));
    it = l.state.erase(it);
    l.stateDirty = true;
  }
  flushState(l);
}

void stateChanged(Launcher& l) {
  l.stateDirty = true;
  if (l.lastStateSave && l.clock->now() - *l.lastStateSave < std::chrono::seconds(1)) return;
  flushState(l);
}

void flushState(Launcher& l) {
  l.lastStateSave = l.clock->now();
  if (!l.stateDirty) return;
  l.saveState();
  l.stateDirty = false;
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

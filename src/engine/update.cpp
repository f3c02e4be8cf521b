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

struct chunkPlan {
  localChunkMap local;
  resumePoint resume;
};

std::filesystem::path installedPath(const launcher& l) { return l.base / ".installed.json"; }

}  // namespace

updateResult update(launcher& l, bool checkedBefore) {
  l.ui->Status("Checking for updates");
  auto raw = fetchManifestBytes(l);
  if (!raw) return {nullptr, false, raw.error()};
  auto parsed = manifest::Parse(*raw);
  if (!parsed) return {nullptr, false, parsed.error()};
  auto m = std::make_shared<const manifest::Manifest>(std::move(*parsed));

  auto [replaced, selfErr] = selfUpdate(l, *m);
  if (selfErr) {
    l.ui->Detail("Launcher update skipped: " + selfErr.text());
  } else if (replaced) {
    return {m, true, {}};
  }
  l.ui->Latest(m);

  if (checkedBefore) {
    auto before = readFile(installedPath(l));
    if (before && *before == *raw && l.installed()) return {m, false, {}};
  }
  return {m, false, apply(l, *m, *raw)};
}

Error apply(launcher& l, const manifest::Manifest& m, std::string_view raw) {
  l.ui->Detail("Latest version: " + m.Version);
  if (Error e = makeDirs(l.game)) return e;
  l.ui->Installing();
  l.ui->Status("Checking game files");
  // The first save of this run's hashing comes after a second of work, not after the first file.
  l.lastStateSave = l.clock->now();

  std::vector<const manifest::File*> stale;
  std::unordered_map<std::string, chunkPlan> plans;
  std::int64_t planned = 0;
  for (const auto& f : m.Files) {
    auto ok = upToDate(l, f);
    if (!ok) return ok.error();
    if (*ok) continue;
    stale.push_back(&f);
    if (f.Chunks.empty()) {
      planned += f.Size;
      continue;
    }
    chunkPlan plan{scanOld(l, f), scanPart(l, f)};
    for (std::size_t i = static_cast<std::size_t>(plan.resume.chunks); i < f.Chunks.size(); ++i) {
      if (!plan.local.contains(f.Chunks[i].SHA256)) planned += f.Chunks[i].Size;
    }
    plans[f.Path] = std::move(plan);
  }

  removeStale(l, m);

  if (!stale.empty()) {
    // Until the run completes no release counts as installed, so an interruption is never
    // mistaken for a complete game.
    removeFile(installedPath(l));
    l.ui->Status("Downloading version " + m.Version);
    l.ui->Detail(fmt::format("{} file(s), {}", stale.size(), human(planned)));
    progress p = newProgress(l, planned);
    for (const manifest::File* f : stale) {
      Error err;
      if (f->Chunks.empty()) {
        err = download(l, *f, p);
      } else {
        const chunkPlan& plan = plans[f->Path];
        err = downloadChunked(l, *f, plan.local, plan.resume, p);
      }
      if (err) {
        flushState(l);
        return err.Wrap(f->Path);
      }
    }
    flushState(l);
    p.done();
  }

  writeFile(l.game / "version.txt", m.Version + "\n");
  writeFile(installedPath(l), raw);
  l.ui->Status("Up to date (" + m.Version + ")");
  return {};
}

Result<bool> upToDate(launcher& l, const manifest::File& f) {
  std::filesystem::path target = joinManifestPath(l.game, f.Path);
  auto st = statFile(target);
  if (!st || st->size != f.Size) return false;
  if (auto it = l.state.find(f.Path);
      it != l.state.end() && it->second.Size == st->size && it->second.ModTime == st->modTimeNs) {
    return it->second.SHA256 == f.SHA256;
  }
  l.ui->Detail("Verifying " + f.Path);
  auto hash = manifest::HashFile(target);
  if (!hash) return fail(hash.error());
  l.state[f.Path] = fileState{hash->size, st->modTimeNs, hash->SHA256};
  stateChanged(l);
  return hash->SHA256 == f.SHA256;
}

void removeStale(launcher& l, const manifest::Manifest& m) {
  std::set<std::string_view> listed;
  for (const auto& f : m.Files) listed.insert(f.Path);
  for (auto it = l.state.begin(); it != l.state.end();) {
    if (listed.contains(it->first) || !manifest::SafePath(it->first)) {
      ++it;
      continue;
    }
    removeFile(joinManifestPath(l.game, it->first));
    it = l.state.erase(it);
    l.stateDirty = true;
  }
  flushState(l);
}

void stateChanged(launcher& l) {
  l.stateDirty = true;
  if (l.lastStateSave && l.clock->now() - *l.lastStateSave < std::chrono::seconds(1)) return;
  flushState(l);
}

void flushState(launcher& l) {
  l.lastStateSave = l.clock->now();
  if (!l.stateDirty) return;
  l.saveState();
  l.stateDirty = false;
}

bool isLocked(const Error& err) {
  if (!err) return false;
  if (err.fromFileOp() && lowerAscii(err.text()).find("used by another process") != std::string::npos) {
    return true;
  }
  return isInUseCode(err.code());
}

}  // namespace mk

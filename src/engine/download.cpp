#include "engine/download.hpp"

#include <algorithm>

#include "engine/fetch_ahead.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

// Attempts at f until its .part is complete; earlier, when tried, stands as the first attempt.
Error fetchWhole(DownloadRun& run, const FilePlan& plan, PartDigest& hashed, Outcome earlier) {
  const manifest::File& f = *plan.file;
  Progress& p = run.progress;
  return withRetries(p, run.fetcher, run.ahead, [&] {
    if (!earlier.tried()) {
      return fetchTo(run.fetcher, ObjectRef{f.sha256, f.size}, plan.part, hashed, p);
    }
    // The bytes fetched ahead are counted here, once.
    std::int64_t have = 0;
    if (auto st = statFile(plan.part)) have = st->size;
    p.set(std::min(have, f.size));
    Error first = std::exchange(earlier, Outcome::notTried()).error();
    // Another connection wrote them, so they are hashed here, once, all of them: a .part longer
    // than the file must fail the check.
    if (first.ok()) first = hashed.catchUp(plan.part, have);
    return first;
  });
}

}  // namespace

Progress newProgress(const Engine& e, std::int64_t total) {
  return Progress(&e.sink, e.pause, total, e.clock);
}

Error installPart(InstallBatch& installs, const FilePlan& plan, const manifest::FileHash& hash,
                  std::string_view damaged) {
  const manifest::File& f = *plan.file;
  if (hash.sha256 != f.sha256 || hash.size != f.size) {
    // Damaged bytes are never kept: the next attempt starts the file over.
    (void)removeFile(plan.part);
    return Error::make(std::string(damaged));
  }
  return installs.add(f.path, hash.size, hash.sha256, plan.part, plan.target);
}

Error downloadWhole(DownloadRun& run, std::size_t i) {
  const FilePlan& plan = run.plan.files[i];
  if (Error e = makeDirs(plan.target.parent_path())) return e;
  Outcome earlier = Outcome::notTried();
  if (run.ahead != nullptr) earlier = run.ahead->claimWhole(i, run.progress);

  PartDigest hashed;
  if (Error err = fetchWhole(run, plan, hashed, std::move(earlier))) return err;
  manifest::FileHash hash = hashed.finish();
  if (plan.kept > 0 && (hash.sha256 != plan.file->sha256 || hash.size != plan.file->size)) {
    // The .part held bytes before this run, perhaps of another release's file: no reason to
    // call the download damaged. The file is fetched once more, from its first byte.
    (void)removeFile(plan.part);  // the next request truncates it anyway
    if (Error err = fetchWhole(run, plan, hashed, Outcome::notTried())) return err;
    hash = hashed.finish();
  }
  run.progress.finish(plan.file->size);
  return installPart(run.installs, plan, hash, kDamagedDownload);
}

}  // namespace mk

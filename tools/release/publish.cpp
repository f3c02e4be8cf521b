#include "release/publish.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <thread>

#include "base/signature.hpp"
#include "base/text.hpp"
#include "manifest/chunks.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"
#include "release/delta.hpp"
#include "release/gzip.hpp"
#include "release/scan.hpp"
#include "release/signing.hpp"
#include "release/store.hpp"
#include "release/walk.hpp"

namespace mk::release {

namespace fs = std::filesystem;

Result<std::vector<std::string>> readNotes(const fs::path& path) {
  auto text = readFile(path);
  if (!text) return fail(text.error().wrap("notes"));
  std::string_view rest = *text;
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);
  if (!validUtf8(rest)) {
    return fail(Error::make(fmt::format("notes {} are not UTF-8 text", quote(pathText(path)))));
  }
  std::vector<std::string> notes;
  while (!rest.empty()) {
    std::size_t nl = rest.find('\n');
    std::string_view line = trimSpace(rest.substr(0, nl));
    if (!line.empty()) notes.emplace_back(line);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
  }
  return notes;
}

namespace {

// One file to read: a game file or the launcher executable.
struct Job {
  fs::path local;
  std::int64_t size = 0;  // as listed; the read confirms it
  bool cut = false;
  Scanned result;
};

// Objects named by this run, so each is written or counted once however often it occurs.
class Ledger {
 public:
  // True the first time digest is seen in this run.
  bool claim(std::string_view digest) {
    std::lock_guard lock(mu_);
    return seen_.emplace(digest).second;
  }
  void count(bool isNew, std::int64_t size) {
    std::lock_guard lock(mu_);
    (isNew ? newObjects : reusedObjects) += 1;
    (isNew ? newBytes : reusedBytes) += size;
  }
  void countCompressed(std::int64_t plain, std::int64_t packed) {
    std::lock_guard lock(mu_);
    compressedObjects += 1;
    compressedPlainBytes += plain;
    compressedBytes += packed;
  }
  std::int64_t newObjects = 0, newBytes = 0, reusedObjects = 0, reusedBytes = 0;
  std::int64_t compressedObjects = 0, compressedPlainBytes = 0, compressedBytes = 0;

 private:
  std::mutex mu_;
  std::set<std::string> seen_;
};

// Reads one file and stores the objects it needs that the folder lacks. The file must not change
// meanwhile: objects are copied from it after it was digested.
Error processJob(Job& job, const ObjectStore& store, Ledger& ledger, bool compress,
                 Progress* progress) {
  auto before = statFile(job.local);
  if (!before) return before.error();
  auto scanned = scanFile(job.local, job.cut, progress);
  if (!scanned) return scanned.error();
  job.result = std::move(*scanned);

  struct Piece {
    std::int64_t offset, size;
    std::string_view digest;
  };
  std::vector<Piece> pieces;
  if (job.result.chunks.empty()) {
    pieces.push_back({0, job.result.size, job.result.sha256});
  } else {
    std::int64_t offset = 0;
    for (const manifest::Chunk& c : job.result.chunks) {
      pieces.push_back({offset, c.size, c.sha256});
      offset += c.size;
    }
  }
  for (const Piece& p : pieces) {
    if (!ledger.claim(p.digest)) continue;
    if (store.has(p.digest)) {
      ledger.count(false, p.size);
    } else {
      std::atomic<std::int64_t>* written = progress ? &progress->written() : nullptr;
      if (Error err = store.put(job.local, p.offset, p.size, p.digest, written)) return err;
      ledger.count(true, p.size);
    }
    // Objects of earlier releases get their copy too; one that did not shrink enough is tried
    // again by the next --compress run.
    if (compress && !store.hasCompressed(p.digest)) {
      auto packed = store.putCompressed(job.local, p.offset, p.size, p.digest);
      if (!packed) return packed.error();
      if (*packed > 0) ledger.countCompressed(p.size, *packed);
    }
    if (progress) progress->poll();
  }

  auto after = statFile(job.local);
  if (!after) return after.error();
  if (after->size != before->size || after->modTimeNs != before->modTimeNs ||
      job.result.size != before->size) {
    return Error::make(
        fmt::format("{} changed while it was being published; publish again once "
                    "nothing writes to the game folder",
                    quote(pathText(job.local))));
  }
  return {};
}

// Runs every job on a few threads, biggest files first so one large file does not end the run
// alone. Returns the first failure; the other threads stop taking jobs after it.
Error runJobs(std::vector<Job>& jobs, const ObjectStore& store, Ledger& ledger, bool compress,
              Progress* progress, int workers) {
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return jobs[a].size > jobs[b].size; });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  Error first;
  auto work = [&] {
    while (!failed) {
      std::size_t k = next++;
      if (k >= order.size()) return;
      Job& job = jobs[order[k]];
      if (Error err = processJob(job, store, ledger, compress, progress)) {
        std::lock_guard lock(mu);
        if (first.ok()) first = err;
        failed = true;
      }
    }
  };
  // Twice the processors: while one file waits on the disk for its objects, another is digested.
  if (workers <= 0) {
    workers = static_cast<int>(std::clamp(2 * std::thread::hardware_concurrency(), 2u, 8u));
  }
  std::vector<std::thread> threads;
  for (int i = 1; i < workers && static_cast<std::size_t>(i) < jobs.size(); ++i) {
    threads.emplace_back(work);
  }
  work();
  for (std::thread& t : threads) t.join();
  return first;
}

// The download folder's current release: its manifest (parsed and as bytes) and signature text.
struct Current {
  std::optional<manifest::Manifest> manifest;
  std::string bytes;
  std::string signature;  // empty when there is none
};

Result<Current> currentRelease(const fs::path& out) {
  Current cur;
  fs::path path = out / "manifest.json";
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(path, ec))) return cur;
  auto bytes = readFile(path, 64 << 20);
  auto prev = bytes ? manifest::parse(*bytes) : fail(bytes.error());
  if (!prev) {
    return fail(Error::make(fmt::format(
        "the download folder's manifest.json cannot be read, so its notes could not be carried "
        "into the history: {}; repair it or move it away to start a new history",
        prev.error().text())));
  }
  cur.manifest = std::move(*prev);
  cur.bytes = std::move(*bytes);
  fs::path sig = out / std::string(kSignatureFileName);
  if (fs::exists(fs::symlink_status(sig, ec))) {
    auto text = readFile(sig, 64 << 10);
    if (!text) return fail(text.error().wrap("the current signature"));
    cur.signature = std::move(*text);
  }
  return cur;
}

// Writes data to target through a flushed temporary and a rename.
Error replaceFile(const fs::path& target, std::string_view data) {
  fs::path tmp = temporaryBeside(target);
  Error err = writeFile(tmp, data);
  if (err.ok()) err = renameFile(tmp, target);
  if (err) (void)removeFile(tmp);  // the error above is the one that matters
  return err;
}

bool within(const fs::path& outer, const fs::path& p) {
  auto [o, q] = std::mismatch(outer.begin(), outer.end(), p.begin(), p.end());
  return o == outer.end();
}

Error checkText(std::string_view what, std::string_view text) {
  if (validUtf8(text)) return {};
  return Error::make(fmt::format("{} {} is not UTF-8 text", what, quote(text)));
}

}  // namespace

Result<PublishSummary> publish(const PublishOptions& opts, Progress* progress) {
  if (!manifest::safePath(opts.exe)) {
    return fail(Error::make(fmt::format(
        "exe {} is not a path inside the game folder (relative, with \"/\" between folders)",
        quote(opts.exe))));
  }
  if (opts.chunkThreshold <= 0) return fail(Error::make("the chunk threshold must be positive"));
  if (Error err = checkText("version", opts.version)) return fail(err);
  if (Error err = checkText("date", opts.date)) return fail(err);
  for (const std::string& a : opts.args) {
    if (Error err = checkText("argument", a)) return fail(err);
  }
  for (const std::string& n : opts.notes) {
    if (Error err = checkText("note", n)) return fail(err);
  }

  std::error_code gameEc, outEc;
  fs::path gameAbs = fs::weakly_canonical(opts.game, gameEc);
  fs::path outAbs = fs::weakly_canonical(opts.out, outEc);
  if (!gameEc && !outEc && within(gameAbs, outAbs)) {
    return fail(
        Error::make(fmt::format("the download folder {} lies inside the game folder {}; it would "
                                "become part of the release",
                                quote(pathText(opts.out)), quote(pathText(opts.game)))));
  }

  auto current = currentRelease(opts.out);
  if (!current) return fail(current.error());
  const std::optional<manifest::Manifest>* prev = &current->manifest;
  // The key and the sequence are settled before anything is written: a key that does not match
  // the folder's current signature stops the publish here.
  std::optional<SigningKey> key;
  std::uint64_t sequence = 0;
  if (opts.signingKey) {
    auto loaded = loadSigningKey(*opts.signingKey);
    if (!loaded) return fail(loaded.error());
    auto next = nextSequence(*loaded, current->bytes, current->signature);
    if (!next) return fail(next.error());
    key = std::move(*loaded);
    sequence = *next;
  } else if (!current->signature.empty()) {
    // An unsigned manifest beside the old signature would be refused by every launcher that
    // checks signatures.
    return fail(Error::make(
        fmt::format("the download folder's releases are signed ({} exists): give --sign KEY",
                    kSignatureFileName)));
  }
  auto files = walkGame(opts.game);
  if (!files) return fail(files.error());

  std::vector<Job> jobs;
  for (const GameFile& f : *files)
    jobs.push_back({f.local, f.size, f.size >= opts.chunkThreshold, {}});
  if (opts.launcher) {
    auto st = statFile(*opts.launcher);
    if (!st) return fail(st.error().wrap("launcher executable"));
    if (st->isDir) {
      return fail(Error::make(
          fmt::format("launcher executable {} is a folder", quote(pathText(*opts.launcher)))));
    }
    jobs.push_back({*opts.launcher, st->size, false, {}});
  }

  ObjectStore store(opts.out / "objects");
  if (Error err = store.prepare()) return fail(err.wrap("download folder"));

  PublishSummary sum;
  std::int64_t total = 0;
  for (const GameFile& f : *files) total += f.size;
  if (progress) progress->begin(total);
  Ledger ledger;
  Error err = runJobs(jobs, store, ledger, opts.compress, progress, opts.workers);
  if (progress) progress->end();
  if (err) return fail(err);

  manifest::Manifest m;
  m.version = opts.version;
  m.exe = opts.exe;
  m.args = opts.args;
  m.date = opts.date;
  m.notes = opts.notes;
  if (opts.launcher)
    m.launcher = manifest::Launcher{jobs.back().result.size, jobs.back().result.sha256};
  if (*prev) {
    const manifest::Manifest& p = **prev;
    // Publishing a version again replaces that release; its entry is not its own history.
    if (p.version != opts.version) m.history.push_back({p.version, p.date, p.notes});
    m.history.insert(m.history.end(), p.history.begin(), p.history.end());
    if (p.launcher && !opts.launcher) {
      sum.warnings.push_back(
          "the previous release named a launcher executable and this one names none: launchers "
          "will not update themselves");
    }
  }
  bool exeListed = false;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Scanned& s = jobs[i].result;
    m.files.push_back({(*files)[i].path, s.size, s.sha256, s.chunks});
    sum.bytes += s.size;
    if (!s.chunks.empty()) {
      sum.chunkedFiles += 1;
      sum.chunks += std::ssize(s.chunks);
    }
    exeListed = exeListed || (*files)[i].path == opts.exe;
  }
  sum.files = std::ssize(*files);
  if (opts.deltas && *prev) {
    // Deltas take whole processors, not disk waits.
    int threads = opts.workers > 0
                      ? opts.workers
                      : static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    auto counts = addDeltas(m.files, **prev, store, threads);
    if (!counts) return fail(counts.error());
    sum.deltas = counts->made;
    sum.deltaBytes = counts->madeBytes;
    sum.deltaChunkBytes = counts->replacedBytes;
    sum.carriedDeltas = counts->carried;
  }
  if (!exeListed) {
    sum.warnings.push_back(fmt::format(
        "exe {} is not a file of the game folder; players cannot start the game until it exists",
        quote(opts.exe)));
  }
  if (Error bad = m.check()) return fail(bad.wrap("the new manifest is not valid"));

  std::string bytes = manifest::encode(m);
  // With --compress, manifest.json.gz (which nginx's gzip_static hands to every client that
  // accepts gzip) goes just before manifest.json; without, one left by an earlier publish is
  // removed first, or those clients would be served the release before.
  const fs::path gzPath = opts.out / "manifest.json.gz";
  std::string packed;
  if (opts.compress) {
    auto gz = gzipBytes(bytes);
    if (!gz) return fail(gz.error().wrap("manifest.json.gz"));
    packed = std::move(*gz);
  }
  auto placeManifest = [&]() -> Error {
    std::error_code ec;
    if (opts.compress) {
      if (Error err = replaceFile(gzPath, packed)) return err;
    } else if (fs::exists(fs::symlink_status(gzPath, ec))) {
      if (Error err = removeFile(gzPath)) return err.wrap("the previous manifest.json.gz");
    }
    Error err = replaceFile(opts.out / "manifest.json", bytes);
    // The new compressed copy must not stand for a release that did not take its place.
    if (err && opts.compress) (void)removeFile(gzPath);
    return err;
  };
  if (key) {
    auto signature = signManifest(*key, bytes, sequence);
    if (!signature) return fail(signature.error());
    // The signature goes first and the manifest last. Should the manifest fail to take its
    // place, the previous signature is put back so the folder keeps serving a matching pair.
    fs::path sigPath = opts.out / std::string(kSignatureFileName);
    if (Error sigErr = replaceFile(sigPath, *signature)) return fail(sigErr);
    if (Error manErr = placeManifest()) {
      Error restore = current->signature.empty() ? removeFile(sigPath)
                                                 : replaceFile(sigPath, current->signature);
      if (restore) {
        return fail(Error::make(fmt::format(
            "{}; the previous signature could not be put back either, so launchers built with "
            "the key refuse this folder until the next publish: {}",
            manErr.text(), restore.text())));
      }
      return fail(manErr);
    }
    sum.sequence = sequence;
  } else if (Error manErr = placeManifest()) {
    return fail(manErr);
  }
  sum.manifestBytes = static_cast<std::int64_t>(bytes.size());
  sum.compressedManifestBytes = static_cast<std::int64_t>(packed.size());
  sum.newObjects = ledger.newObjects;
  sum.newBytes = ledger.newBytes;
  sum.reusedObjects = ledger.reusedObjects;
  sum.reusedBytes = ledger.reusedBytes;
  sum.compressedObjects = ledger.compressedObjects;
  sum.compressedPlainBytes = ledger.compressedPlainBytes;
  sum.compressedBytes = ledger.compressedBytes;
  return sum;
}

}  // namespace mk::release

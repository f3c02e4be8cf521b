#include "engine/install_batch.hpp"

namespace mk {

Error InstallBatch::add(const std::string& path, std::int64_t size, const std::string& sha256,
                        const std::filesystem::path& part, const std::filesystem::path& target) {
  {
    // Opened for writing so the flush works on every platform; never through a link.
    auto file = File::open(part, File::Mode::Update);
    if (!file) return file.error();
    Error err = sync_.written(*file);
    Error closeErr = file->close();
    if (err) return err;
    if (closeErr) return closeErr;
  }
  pending_.push_back(Pending{path, size, sha256, part, target});
  pendingBytes_ += size;
  return {};
}

Error InstallBatch::commit() {
  std::vector<Pending> group = std::move(pending_);
  pending_.clear();
  pendingBytes_ = 0;
  Error err;
  for (const Pending& p : group) {
    if (Error e = sync_.rename(p.part, p.target)) {
      err = e.wrap(p.path);
      break;
    }
    if (auto st = statFile(p.target)) {
      files_.set(p.path, FileState{p.size, st->modTimeNs, p.sha256});
    }
  }
  if (err.ok()) err = sync_.finish();
  // The cache only saves work: a failed save costs a re-hash in a later run.
  (void)files_.saveThrottled(clock_.now());
  return err;
}

}  // namespace mk

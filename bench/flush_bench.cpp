// What making an install durable costs: the same first-install-like writes three ways, timed
// in one run. "none" writes temporaries and renames them without any flush (what a kill-safe
// but not power-safe writer does); "each" flushes every file and its folder (writeFile's way);
// "batch" starts each file's writeback early and waits once before the renames (SyncBatch).
//
//   flush_bench DIR small|large none|each|batch   prints "<seconds>"
//
// small: 2,000 files of 4 KiB in 20 folders; large: 1 GiB in four files of 256 MiB.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/file.hpp"

namespace {

namespace fs = std::filesystem;
using mk::Error;
using mk::File;

constexpr std::int64_t kWriteSize = 1 << 20;
// Large files hand their written part to the writeback this often, so the disk works while the
// rest is written.
constexpr std::int64_t kWritebackEvery = 64 << 20;

struct Plan {
  int folders;
  int filesPerFolder;
  std::int64_t fileSize;
};

[[noreturn]] void die(const Error& err) {
  std::fprintf(stderr, "flush_bench: %s\n", err.text().c_str());
  std::exit(1);
}

void check(const Error& err) {
  if (err) die(err);
}

fs::path tempOf(const fs::path& target) {
  fs::path t = target;
  t += ".tmp";
  return t;
}

void writeOne(const fs::path& target, std::int64_t size, const std::vector<std::uint8_t>& data,
              const std::string& mode, mk::SyncBatch& batch) {
  auto f = File::open(tempOf(target), File::Mode::Create);
  if (!f) die(f.error());
  std::int64_t sinceWriteback = 0;
  for (std::int64_t left = size; left > 0;) {
    std::size_t n = static_cast<std::size_t>(std::min<std::int64_t>(left, kWriteSize));
    check(f->write({data.data(), n}));
    left -= static_cast<std::int64_t>(n);
    sinceWriteback += static_cast<std::int64_t>(n);
    if (mode == "batch" && sinceWriteback >= kWritebackEvery) {
      check(batch.written(*f));
      sinceWriteback = 0;
    }
  }
  if (mode == "each") check(f->sync());
  if (mode == "batch") check(batch.written(*f));
  check(f->close());
  if (mode == "none") {
    std::error_code ec;
    fs::rename(tempOf(target), target, ec);
    if (ec) die(Error::make("rename: " + ec.message()));
  } else if (mode == "each") {
    check(mk::renameFile(tempOf(target), target));
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: flush_bench DIR small|large none|each|batch\n");
    return 2;
  }
  fs::path root = argv[1];
  std::string kind = argv[2], mode = argv[3];
  Plan plan = kind == "small" ? Plan{20, 100, 4096} : Plan{1, 4, 256 << 20};
  std::vector<std::uint8_t> data(kWriteSize);
  std::mt19937_64 rng(7);
  for (auto& b : data) b = static_cast<std::uint8_t>(rng());

  std::vector<fs::path> targets;
  for (int d = 0; d < plan.folders; ++d) {
    fs::path folder = root / ("folder" + std::to_string(d));
    check(mk::makeDirs(folder));
    for (int i = 0; i < plan.filesPerFolder; ++i) {
      targets.push_back(folder / ("file" + std::to_string(i) + ".pak"));
    }
  }
  // Start from a quiet disk, so that one mode does not pay for the last one's writeback.
  ::sync();

  auto start = std::chrono::steady_clock::now();
  mk::SyncBatch batch;
  for (const fs::path& t : targets) writeOne(t, plan.fileSize, data, mode, batch);
  if (mode == "batch") {
    for (const fs::path& t : targets) check(batch.rename(tempOf(t), t));
    check(batch.finish());
  }
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  std::printf("%.3f\n", took.count());
  return 0;
}

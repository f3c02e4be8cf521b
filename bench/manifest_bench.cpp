// Throughput of the chunker, the file digest and the manifest parser. Chunking and hashing are
// reported as "ratio": raw single-core SHA-256 time of the same bytes, measured alternately in
// the same run, divided by the time of the operation. "--peak-rss DIR" instead cuts a 2 GiB
// file in DIR and reports the resident memory the chunker added; "--parse-rss" parses the large
// manifest once and reports its time and the memory it added.
#include <benchmark/benchmark.h>
#include <malloc.h>
#include <rapidjson/document.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/sha256.hpp"
#include "base/signature.hpp"
#include "manifest/chunks.hpp"
#include "manifest/manifest.hpp"
#include "platform/file.hpp"
#include "release/signing.hpp"

namespace {

using namespace mk;
using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kGiB = std::size_t{1} << 30;

// Bytes without structure, so chunk boundaries fall where content puts them.
void fillLcg(std::span<std::uint8_t> out, std::uint64_t& s) {
  for (auto& b : out) {
    s = s * 6364136223846793005ULL + 1442695040888963407ULL;
    b = static_cast<std::uint8_t>(s >> 56);
  }
}

const Bytes& gigabyte() {
  static const Bytes kData = [] {
    Bytes d(kGiB);
    std::uint64_t s = 0;
    fillLcg(d, s);
    return d;
  }();
  return kData;
}

class SliceReader : public Reader {
 public:
  explicit SliceReader(std::span<const std::uint8_t> data) : data_(data) {}
  std::size_t read(std::span<std::uint8_t> buf, Error&) override {
    std::size_t n = std::min(buf.size(), data_.size());
    std::memcpy(buf.data(), data_.data(), n);
    data_ = data_.subspan(n);
    return n;
  }

 private:
  std::span<const std::uint8_t> data_;
};

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

double cpuSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

double rawSha256Seconds(std::span<const std::uint8_t> bytes) {
  auto t0 = Clock::now();
  Sha256 h;
  h.update(bytes);
  benchmark::DoNotOptimize(h.finish());
  return seconds(Clock::now() - t0);
}

// Times op against raw SHA-256 of bytes, one after the other in every iteration.
//   ratio       raw SHA-256 wall time / op wall time: the figure that counts.
//   ratio_cpu   raw SHA-256 CPU time / CPU time of op's busiest thread: what the ratio becomes
//               when every thread of op has a core to itself. On a machine shared with other
//               work the wall figure drops towards the single-core one; this one does not.
//   busy_main   CPU time of the calling thread (reading and cutting) / raw SHA-256 CPU time.
//   busy_others CPU time of the digest workers / raw SHA-256 CPU time.
// The benchmark's argument is the number of digest workers op runs.
template <class Op>
void versusSha256(benchmark::State& state, std::span<const std::uint8_t> bytes, Op op) {
  double raw = 0, rawCpu = 0, ours = 0, mainCpu = 0, otherCpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    raw += rawSha256Seconds(bytes);
    rawCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c0;
    double p0 = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID), m0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto t0 = Clock::now();
    op();
    double t = seconds(Clock::now() - t0);
    double m = cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - m0;
    mainCpu += m;
    otherCpu += cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - p0 - m;
    ours += t;
    state.SetIterationTime(t);
  }
  auto bytesDone = static_cast<double>(state.iterations() * bytes.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytesDone));
  state.counters["sha256_MBps"] = bytesDone / raw / 1e6;
  state.counters["ratio"] = raw / ours;
  double workers = static_cast<double>(state.range(0));
  state.counters["ratio_cpu"] = rawCpu / std::max(mainCpu, otherCpu / workers);
  state.counters["busy_main"] = mainCpu / rawCpu;
  state.counters["busy_others"] = otherCpu / rawCpu;
}

void bmSplitChunks(benchmark::State& state) {
  const Bytes& data = gigabyte();
  versusSha256(state, data, [&] {
    SliceReader r(data);
    auto chunks = manifest::splitChunks(r);
    if (!chunks) state.SkipWithError(chunks.error().text().c_str());
    benchmark::DoNotOptimize(chunks);
  });
}

void bmSplitChunksWithFileDigest(benchmark::State& state) {
  const Bytes& data = gigabyte();
  versusSha256(state, data, [&] {
    SliceReader r(data);
    Sha256 whole;
    auto chunks = manifest::splitChunks(r, &whole);
    if (!chunks) state.SkipWithError(chunks.error().text().c_str());
    benchmark::DoNotOptimize(whole.finish());
  });
}

std::filesystem::path benchDir() {
  static std::filesystem::path dir = [] {
    const char* env = std::getenv("MK_BENCH_DIR");
    std::filesystem::path d =
        env ? env : std::filesystem::temp_directory_path() / "mk-manifest-bench";
    std::filesystem::create_directories(d);
    return d;
  }();
  return dir;
}

void bmHashFile(benchmark::State& state) {
  const Bytes& data = gigabyte();
  auto path = benchDir() / "hashfile.bin";
  if (Error err = writeFile(path, {reinterpret_cast<const char*>(data.data()), data.size()})) {
    state.SkipWithError(err.text().c_str());
    return;
  }
  (void)manifest::hashFile(path);  // into the page cache
  versusSha256(state, data, [&] {
    auto h = manifest::hashFile(path);
    if (!h) state.SkipWithError(h.error().text().c_str());
    benchmark::DoNotOptimize(h);
  });
  std::filesystem::remove(path);
}

// A large release: 60,000 files, every tenth cut into chunks.
const std::string& bigManifest() {
  static const std::string kText = [] {
    manifest::Manifest m;
    m.version = "1.4.2";
    m.exe = "bin/game.exe";
    m.launcher = manifest::Launcher{12345678, std::string(64, 'c')};
    m.notes = {"Faster loading", "New map"};
    m.history = {manifest::Release{"1.4.1", "2024-04-01", {"Fixes"}}};
    std::uint64_t s = 7;
    auto hex = [&] {
      Bytes b(32);
      fillLcg(b, s);
      return sha256Hex(b.data(), b.size());
    };
    for (int i = 0; i < 60000; ++i) {
      manifest::File f;
      f.path = "data/pack" + std::to_string(i / 1000) + "/asset_" + std::to_string(i) + ".bin";
      f.sha256 = hex();
      if (i % 10 == 0) {
        for (int c = 0; c < 18; ++c) {
          f.chunks.push_back({2500000 + c, hex()});
          f.size += 2500000 + c;
        }
      } else {
        f.size = 1000 + i;
      }
      m.files.push_back(std::move(f));
    }
    return manifest::encode(m);
  }();
  return kText;
}

// Parsing against RapidJSON's DOM parse of the same bytes (what a reader that builds a document
// and then walks it pays before its walk), taken in turns in every iteration.
//   parse_ratio       DOM parse time / our time: above 1 means ours is faster.
//   parse_ratio_cpu   the same in CPU time of the thread, which load from elsewhere on a shared
//                     machine does not skew.
void bmParse(benchmark::State& state) {
  const std::string& text = bigManifest();
  double dom = 0, ours = 0, domCpu = 0, oursCpu = 0;
  for (auto _ : state) {
    double c0 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    auto t0 = Clock::now();
    {
      rapidjson::Document doc;
      doc.Parse(text.data(), text.size());
      if (doc.HasParseError()) state.SkipWithError("RapidJSON could not parse the manifest");
      benchmark::DoNotOptimize(doc);
    }
    auto t1 = Clock::now();
    double c1 = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    {
      auto m = manifest::parse(text);
      if (!m) state.SkipWithError(m.error().text().c_str());
      benchmark::DoNotOptimize(m);
    }
    double t = seconds(Clock::now() - t1);
    oursCpu += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - c1;
    domCpu += c1 - c0;
    dom += seconds(t1 - t0);
    ours += t;
    state.SetIterationTime(t);
  }
  auto bytesDone = static_cast<double>(state.iterations() * text.size());
  state.SetBytesProcessed(static_cast<std::int64_t>(bytesDone));
  state.counters["rapidjson_dom_MBps"] = bytesDone / dom / 1e6;
  state.counters["parse_ratio"] = dom / ours;
  state.counters["parse_ratio_cpu"] = domCpu / oursCpu;
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}

// What a launcher built with the publisher's key adds to every check: the signature over the
// large manifest, against raw SHA-256 of the same bytes.
void bmCheckSignature(benchmark::State& state) {
  const std::string& text = bigManifest();
  auto keyPath = benchDir() / "signing.pem";
  std::filesystem::remove(keyPath);
  std::filesystem::remove(keyPath.string() + ".pub");
  auto made = release::generateSigningKey(keyPath);
  auto key = made ? release::loadSigningKey(keyPath) : fail(made.error());
  auto sig = key ? release::signManifest(*key, text, 7) : fail(key.error());
  if (!sig) {
    state.SkipWithError(sig.error().text().c_str());
    return;
  }
  const Bytes bytes(text.begin(), text.end());
  versusSha256(state, bytes, [&] {
    auto checked = checkSignature(*made, text, *sig);
    if (!checked) state.SkipWithError(checked.error().text().c_str());
    benchmark::DoNotOptimize(checked);
  });
  state.counters["doc_MB"] = static_cast<double>(text.size()) / 1e6;
}

// The argument is the number of digest workers the operation runs.
BENCHMARK(bmSplitChunks)->Arg(2)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(bmSplitChunksWithFileDigest)
    ->Arg(3)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->MinTime(3);
BENCHMARK(bmHashFile)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(5);
BENCHMARK(bmParse)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(3);
BENCHMARK(bmCheckSignature)->Arg(1)->UseManualTime()->Unit(benchmark::kMillisecond)->MinTime(2);

// A field of /proc/self/status in KiB.
long statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  std::size_t len = std::strlen(field);
  while (std::getline(in, line)) {
    if (line.compare(0, len, field) == 0 && line.size() > len && line[len] == ':') {
      return std::stol(line.substr(len + 1));
    }
  }
  return -1;
}

int peakRss(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  auto path = dir / "peak-rss.bin";
  {
    auto f = File::open(path, File::Mode::Truncate);
    if (!f) {
      std::fprintf(stderr, "%s\n", f.error().text().c_str());
      return 1;
    }
    Bytes block(1 << 20);
    std::uint64_t s = 3;
    for (std::size_t i = 0; i < 2048; ++i) {
      fillLcg(block, s);
      if (Error err = f->write(block)) {
        std::fprintf(stderr, "%s\n", err.text().c_str());
        return 1;
      }
    }
  }
  // Start the peak count afresh, so it covers the chunking alone.
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long base = statusKiB("VmRSS");
  auto t0 = Clock::now();
  auto chunks = manifest::chunkFile(path);
  double t = seconds(Clock::now() - t0);
  long peak = statusKiB("VmHWM");
  std::filesystem::remove(path);
  if (!chunks) {
    std::fprintf(stderr, "%s\n", chunks.error().text().c_str());
    return 1;
  }
  std::printf(
      "ChunkFile 2 GiB: %zu chunks in %.2f s; resident before %ld KiB, peak %ld KiB, "
      "added %.1f MiB\n",
      chunks->size(), t, base, peak, static_cast<double>(peak - base) / 1024.0);
  return 0;
}

// One parse of the large manifest, as the launcher makes it once per check: its time includes
// the fresh pages the records take, and the peak what they and the growth of their lists hold.
int peakParse() {
  const std::string& text = bigManifest();
  // What building the text left free goes back, so the parse faults its own pages in.
  malloc_trim(0);
  { std::ofstream("/proc/self/clear_refs") << "5"; }
  long base = statusKiB("VmRSS");
  auto t0 = Clock::now();
  auto m = manifest::parse(text);
  double t = seconds(Clock::now() - t0);
  long peak = statusKiB("VmHWM");
  if (!m) {
    std::fprintf(stderr, "%s\n", m.error().text().c_str());
    return 1;
  }
  std::printf(
      "Parse %.1f MB once: %zu files in %.1f ms; resident before %ld KiB, peak %ld KiB, "
      "added %.1f MiB\n",
      static_cast<double>(text.size()) / 1e6, m->files.size(), t * 1e3, base, peak,
      static_cast<double>(peak - base) / 1024.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--peak-rss") == 0) return peakRss(argv[2]);
  if (argc == 2 && std::strcmp(argv[1], "--parse-rss") == 0) return peakParse();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

#include "engine/fetch_ahead.hpp"

#include <algorithm>
#include <thread>

#include "engine/update.hpp"
#include "engine_fixture.hpp"
#include "platform/file.hpp"

namespace mk {
namespace {

using test::Fault;

// What a player sees of one run, to compare runs with and without fetching ahead.
struct Seen {
  std::string err;
  std::vector<std::string> statuses, details;
  std::vector<long> sleeps;
  bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << "error \"" << s.err << "\"; details:";
  for (const auto& d : s.details) os << " [" << d << "]";
  os << "; sleeps:";
  for (long x : s.sleeps) os << " " << x;
  return os;
}

// The faults a worker may meet on an object it fetches ahead.
struct AheadFault {
  const char* name;
  Fault fault;
};
const AheadFault kAheadFaults[] = {
    {"cut once", {Fault::Kind::Cut, 0, 7000, 1}},
    {"damaged", {Fault::Kind::Corrupt, 0, 10, 1}},
    {"one byte too many", {Fault::Kind::Extra, 0, 0, 1}},
    {"500 once", {Fault::Kind::Status, 500, 0, 1}},
    {"500 every time", {Fault::Kind::Status, 500, 0, kDownloadAttempts}},
};

class FetchAheadTest : public test::EngineTest {
 protected:
  // One update run of the game folder as it stands, with `connections` fetching ahead.
  Seen runUpdate(int connections) {
    l = make(server.url());
    resetUI();
    std::size_t slept = clock.sleeps().size();
    Engine e = engine();
    e.fetchAhead = connections;
    UpdateResult r = update(e, false);
    Seen s{r.err.text(), fakeUI.statuses, fakeUI.details, {}};
    std::vector<long> all = sleptSeconds();
    s.sleeps.assign(all.begin() + static_cast<std::ptrdiff_t>(slept), all.end());
    return s;
  }
};

class FetchAheadRun : public FetchAheadTest {
 protected:
  manifest::Manifest m;
  std::vector<std::string> contents;

  void SetUp() override {
    EngineTest::SetUp();
    m.version = "3";
    m.exe = "bin/game.exe";
    // More files than connections, so some are fetched ahead and some wait their turn.
    for (int i = 0; i < kFetchAheadConnections + 4; ++i) {
      contents.push_back(test::noise(20000 + static_cast<std::size_t>(i), 40 + i));
      m.files.push_back(wholeFile("data/f" + std::to_string(i) + ".bin", contents.back()));
    }
    server.setManifest(manifest::encode(m));
  }

  // A fresh install with `connections` fetching ahead, from an empty game folder.
  Seen install(int connections) {
    std::filesystem::remove_all(l->game);
    std::filesystem::remove(l->base / ".installed.json");
    return runUpdate(connections);
  }
};

TEST_F(FetchAheadRun, InstallsEveryFileAndCountsEachByteOnce) {
  Seen s = install(kFetchAheadConnections);
  ASSERT_EQ(s.err, "");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(readText(gamePath(m.files[i].path)), contents[i]) << m.files[i].path;
    EXPECT_FALSE(std::filesystem::exists(partPath(gamePath(m.files[i].path))));
  }
  std::int64_t total = 0;
  for (const auto& f : m.files) total += f.size;
  ASSERT_FALSE(fakeUI.reports.empty());
  for (const auto& r : fakeUI.reports) {
    EXPECT_EQ(r.total, total);
    EXPECT_LE(r.got, total);
  }
  EXPECT_EQ(fakeUI.reports.back().got, total);
  // One request per object: nothing fetched twice.
  EXPECT_EQ(objectRequests().size(), contents.size());
}

TEST_F(FetchAheadRun, AFaultOnAFileFetchedAheadEndsAsItWouldWithout) {
  // The fault sits on a file well behind the first, which a worker reaches before the loop.
  const std::string object = "objects/" + m.files[5].sha256;
  for (const AheadFault& c : kAheadFaults) {
    server.addFault(object, c.fault);
    Seen without = install(0);
    server.addFault(object, c.fault);
    Seen with = install(kFetchAheadConnections);
    EXPECT_EQ(with, without) << c.name;
    if (without.err.empty()) {
      EXPECT_EQ(readText(gamePath(m.files[5].path)), contents[5]) << c.name;
    } else {
      EXPECT_NE(without.err.find(m.files[5].path), std::string::npos) << without.err;
    }
  }
}

TEST_F(FetchAheadRun, PauseStopsEveryConnectionAndResumeContinuesFromTheParts) {
  Pauser pause;
  test::PauseWatchUI watch(pause);
  pauseSwitch = &pause;
  sink = &watch;
  // Files behind the first come slowly (four seconds each), so workers are mid-body when the
  // pause comes even on a busy machine.
  for (std::size_t i = 1; i <= 4; ++i) {
    server.addFault("objects/" + m.files[i].sha256, {Fault::Kind::Trickle, 0, 5000, 1});
  }
  server.holdAfter("objects/" + m.files[0].sha256, 5000);
  Error err = Error::make("not run");
  std::thread run([&] { err = update(engine(), false).err; });
  ASSERT_TRUE(server.waitHeld());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the trickles are under way
  pause.set(true);
  server.release();
  watch.held.wait();
  // Paused: no request starts, and the trickling bodies are dropped by their readers.
  std::size_t before = server.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.requests().size(), before);
  // Which files the pause cut off with bytes in their .part (WinHTTP may hand over none of a
  // trickle before the pause ends the read).
  std::vector<std::size_t> started;
  for (std::size_t i = 1; i <= 4; ++i) {
    auto st = statFile(partPath(gamePath(m.files[i].path)));
    if (st && st->size > 0) started.push_back(i);
  }
#ifndef _WIN32
  EXPECT_FALSE(started.empty());  // libcurl writes each trickled byte as it comes
#endif
  pause.set(false);
  run.join();
  ASSERT_FALSE(err) << err.text();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(readText(gamePath(m.files[i].path)), contents[i]) << m.files[i].path;
  }
  // The files cut off by the pause continue from their .part files.
  for (std::size_t i : started) {
    auto requests = objectRequests();
    EXPECT_TRUE(std::any_of(requests.begin(), requests.end(), [&](const std::string& r) {
      return r.starts_with(m.files[i].sha256 + "|bytes=");
    })) << m.files[i].path;
  }
  EXPECT_TRUE(std::none_of(watch.details.begin(), watch.details.end(),
                           [](const std::string& d) { return d.find("retrying") != d.npos; }));
}

TEST_F(FetchAheadRun, PartsOfAnEarlierReleaseCostOneRunAndOneExtraRequestAtMost) {
  // .part files another release's files left behind: shorter than, as long as and longer than
  // the new objects, with other bytes.
  struct Left {
    std::size_t file;
    std::int64_t length;
  };
  const std::vector<Left> left = {{3, 7000}, {6, m.files[6].size}, {9, m.files[9].size + 500}};
  for (int connections : {0, kFetchAheadConnections}) {
    std::filesystem::remove_all(l->game);
    std::filesystem::remove(l->base / ".installed.json");
    for (const Left& x : left) {
      writeGameFile(m.files[x.file].path + ".part",
                    test::noise(static_cast<std::size_t>(x.length), 90 + x.file));
    }
    server.clearRequests();
    Seen s = runUpdate(connections);
    ASSERT_EQ(s.err, "") << connections;
    for (std::size_t i = 0; i < contents.size(); ++i) {
      EXPECT_EQ(readText(gamePath(m.files[i].path)), contents[i]) << m.files[i].path;
    }
    for (const std::string& d : s.details) {
      EXPECT_EQ(d.find("retrying"), d.npos) << d;
      EXPECT_EQ(d.find("damaged"), d.npos) << d;
    }
    std::vector<std::string> requests = objectRequests();
    for (const auto& f : m.files) {
      auto n = std::count_if(requests.begin(), requests.end(),
                             [&](const std::string& r) { return r.starts_with(f.sha256); });
      EXPECT_GE(n, 1) << f.path;
      EXPECT_LE(n, 2) << f.path << " with " << connections << " connections";
    }
  }
}

TEST_F(FetchAheadRun, OneRunAfterAnInterruptedReleaseEndsUpToDate) {
  // Release 3 fails for good on its first file, after workers fetched later files ahead.
  server.addFault("objects/" + m.files[0].sha256, {Fault::Kind::Status, 404, 0, kDownloadAttempts});
  Seen failed = install(kFetchAheadConnections);
  ASSERT_NE(failed.err, "");
  std::size_t leftBehind = 0;
  for (const auto& f : m.files) leftBehind += std::filesystem::exists(partPath(gamePath(f.path)));
  ASSERT_GT(leftBehind, 1u);

  // Release 4 changes every file but keeps their sizes, and drops the last one.
  const std::string dropped = m.files.back().path;
  m.version = "4";
  m.files.pop_back();
  contents.pop_back();
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    contents[i] = test::noise(contents[i].size(), 140 + static_cast<std::uint32_t>(i));
    m.files[i] = wholeFile(m.files[i].path, contents[i]);
  }
  server.setManifest(manifest::encode(m));
  server.clearRequests();
  Seen s = runUpdate(kFetchAheadConnections);
  ASSERT_EQ(s.err, "");
  for (std::size_t i = 0; i < m.files.size(); ++i) {
    EXPECT_EQ(readText(gamePath(m.files[i].path)), contents[i]) << m.files[i].path;
  }
  // Nothing of the interrupted run is left, also of the file the release no longer has.
  for (const auto& e : std::filesystem::recursive_directory_iterator(l->game)) {
    EXPECT_NE(e.path().extension(), ".part") << e.path();
  }
  EXPECT_FALSE(std::filesystem::exists(partPath(gamePath(dropped))));
  EXPECT_LE(objectRequests().size(), 2 * m.files.size());
}

TEST_F(FetchAheadRun, AServerThatLimitsOpenRequestsCostsNoAttempt) {
  // Four requests at once, as a per-client limit allows; a round trip away, so they overlap.
  server.setDelay(std::chrono::milliseconds(20));
  server.limitOpen(4);
  Seen s = install(kFetchAheadConnections);
  server.limitOpen(0);
  server.setDelay(std::chrono::milliseconds(0));
  ASSERT_EQ(s.err, "");
  for (std::size_t i = 0; i < contents.size(); ++i) {
    EXPECT_EQ(readText(gamePath(m.files[i].path)), contents[i]) << m.files[i].path;
  }
  for (const std::string& d : s.details) EXPECT_EQ(d.find("retrying"), d.npos) << d;
  EXPECT_GT(objectRequests().size(), contents.size());  // the server did turn some away
  const auto& last = fakeUI.reports.back();
  EXPECT_EQ(last.got, last.total);
}

// Where a worker is stuck when the player pauses or the run fails: held before the headers, or
// in a body that trickles at 100 bytes a second.
struct StuckWorker {
  const char* name;
  bool headers;
};
const StuckWorker kStuckWorkers[] = {{"in the header wait", true}, {"in a trickled body", false}};

// Sets the server up to keep the worker on object stuck as c says, and waits until it is.
void stick(test::TestServer& server, const std::string& object, const StuckWorker& c) {
  if (c.headers) {
    server.holdAfter(object, -1);
  } else {
    server.addFault(object, {Fault::Kind::Trickle, 0, 100, 1});
  }
}
void waitStuck(test::TestServer& server, const StuckWorker& c) {
  if (c.headers) {
    EXPECT_TRUE(server.waitHeld()) << c.name;
  } else {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
}

TEST_F(FetchAheadRun, PauseReachesAWorkerInARequestWithinASecond) {
  using Steady = std::chrono::steady_clock;
  for (const StuckWorker& c : kStuckWorkers) {
    Pauser pause;
    test::PauseWatchUI watch(pause);
    pauseSwitch = &pause;
    sink = &watch;
    // The loop waits for file 3, which a worker fetches and the server keeps from finishing.
    stick(server, "objects/" + m.files[3].sha256, c);
    Seen s;
    std::thread run([&] { s = install(kFetchAheadConnections); });
    waitStuck(server, c);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the loop waits for it
    Steady::time_point asked = Steady::now();
    pause.set(true);
    watch.held.wait();
    auto took = Steady::now() - asked;
    EXPECT_LT(took, std::chrono::seconds(2)) << c.name;
    server.release();
    pause.set(false);
    run.join();
    EXPECT_EQ(s.err, "") << c.name;
    EXPECT_EQ(readText(gamePath(m.files[3].path)), contents[3]) << c.name;
    sink = &fakeUI;
    pauseSwitch = nullptr;
  }
}

TEST_F(FetchAheadRun, AFailingRunEndsWithoutWaitingForAWorkerInARequest) {
  using Steady = std::chrono::steady_clock;
  for (const StuckWorker& c : kStuckWorkers) {
    // The loop fails for good on file 7 while a worker is held on file 12, which it took up
    // at the start. File 6 takes a second, so that the loop, which takes over tasks no worker
    // has started, cannot reach file 7 before slow-starting workers have taken file 12.
    server.addFault("objects/" + m.files[6].sha256,
                    {Fault::Kind::Trickle, 0, std::ssize(contents[6]), 1});
    server.addFault("objects/" + m.files[7].sha256,
                    {Fault::Kind::Status, 404, 0, kDownloadAttempts});
    stick(server, "objects/" + m.files[12].sha256, c);
    Steady::time_point start = Steady::now();
    Seen s;
    std::thread run([&] { s = install(kFetchAheadConnections); });
    if (c.headers) {
      EXPECT_TRUE(server.waitHeld()) << c.name;
    }
    run.join();
    EXPECT_LT(Steady::now() - start, std::chrono::seconds(5)) << c.name;
    EXPECT_NE(s.err.find(m.files[7].path), std::string::npos) << c.name << ": " << s.err;
    server.release();
  }
}

// A release with chunked files: a.pak installed in an older version (some chunks are reused from
// it, scattered ones are new), a small whole file, and b.pak not installed at all.
class FetchAheadChunks : public FetchAheadTest {
 protected:
  manifest::Manifest m;
  std::string oldA, newA, small, b;
  std::string bPart;  // when set, b.pak's .part as an earlier run left it

  void SetUp() override {
    EngineTest::SetUp();
    oldA = test::noise(12 << 20, 61);
    newA = oldA;
    for (std::size_t at : {std::size_t{1} << 20, std::size_t{6} << 20, std::size_t{11} << 20}) {
      newA.replace(at, 100, std::string(100, 'n'));
    }
    small = test::noise(20000, 62);
    b = test::noise(10 << 20, 63);
    m.version = "3";
    m.exe = "bin/game.exe";
    m.files.push_back(chunkedFile("data/a.pak", newA));
    m.files.push_back(wholeFile("data/small.bin", small));
    m.files.push_back(chunkedFile("data/b.pak", b));
    server.setManifest(manifest::encode(m));
  }

  const manifest::File& fileA() const { return m.files[0]; }
  const manifest::File& fileB() const { return m.files[2]; }

  // The objects a run should ask for, in install order: the chunks of a.pak its old version
  // lacks, the small file, and the chunks of b.pak from `bFrom` on.
  std::vector<std::string> wanted(std::size_t bFrom) const {
    test::StringReader r(oldA);
    auto had = manifest::splitChunks(r);
    EXPECT_TRUE(had);
    std::vector<std::string> out;
    for (const auto& c : fileA().chunks) {
      if (std::none_of(had->begin(), had->end(), [&](const auto& o) { return o == c; })) {
        out.push_back(c.sha256 + "|");
      }
    }
    out.push_back(m.files[1].sha256 + "|");
    for (std::size_t i = bFrom; i < fileB().chunks.size(); ++i) {
      out.push_back(fileB().chunks[i].sha256 + "|");
    }
    return out;
  }

  Seen install(int connections) {
    std::filesystem::remove_all(l->game);
    std::filesystem::remove(l->base / ".installed.json");
    writeGameFile(fileA().path, oldA);
    if (!bPart.empty()) writeGameFile(fileB().path + ".part", bPart);
    return runUpdate(connections);
  }

  void expectInstalled() {
    EXPECT_TRUE(readText(gamePath(fileA().path)) == newA) << "a.pak differs";
    EXPECT_EQ(readText(gamePath(m.files[1].path)), small);
    EXPECT_TRUE(readText(gamePath(fileB().path)) == b) << "b.pak differs";
    for (const auto& f : m.files) EXPECT_FALSE(std::filesystem::exists(partPath(gamePath(f.path))));
  }
};

TEST_F(FetchAheadChunks, InstallsByteExactWithChunksFetchedAheadAndLocalOnesReused) {
  // An earlier run left b.pak's .part with its first chunk, a hole where the second goes, a
  // later chunk in place and bytes past the end: only the head counts, the rest is rebuilt.
  ASSERT_GE(fileB().chunks.size(), 3u);
  auto first = static_cast<std::size_t>(fileB().chunks[0].size);
  auto second = static_cast<std::size_t>(fileB().chunks[1].size);
  bPart = b.substr(0, first) + std::string(second, '\0') + b.substr(first + second) + "tail";
  std::vector<std::string> expected = wanted(1);
  ASSERT_GE(expected.size(), 4u);

  // While the first chunk the run needs is held, later ones arrive over other connections.
  server.holdAfter("objects/" + expected.front().substr(0, 64), 1000);
  Seen s;
  std::thread run([&] { s = install(kFetchAheadConnections); });
  ASSERT_TRUE(server.waitHeld());
  bool concurrent = false;
  for (int i = 0; i < 200 && !concurrent; ++i) {
    concurrent = objectRequests().size() >= 3;
    if (!concurrent) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  server.release();
  run.join();
  EXPECT_TRUE(concurrent);
  ASSERT_EQ(s.err, "");
  expectInstalled();
  // Every chunk from the server once, none of those the installed copy gave.
  std::vector<std::string> requests = objectRequests();
  std::sort(requests.begin(), requests.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(requests, expected);
  // One progress, each byte counted once.
  std::int64_t total = 0;
  for (const std::string& r : expected) {
    for (const auto& f : m.files) {
      if (f.chunks.empty() && r.starts_with(f.sha256)) total += f.size;
      for (const auto& c : f.chunks) {
        if (r.starts_with(c.sha256)) total += c.size;
      }
    }
  }
  ASSERT_FALSE(fakeUI.reports.empty());
  std::int64_t last = 0;
  for (const auto& r : fakeUI.reports) {
    EXPECT_EQ(r.total, total);
    EXPECT_GE(r.got, last);
    last = r.got;
  }
  EXPECT_EQ(last, total);
}

TEST_F(FetchAheadChunks, AFaultOnAChunkFetchedAheadEndsAsItWouldWithout) {
  // A chunk of the last file, which workers reach long before the loop.
  const std::string object = "objects/" + fileB().chunks[2].sha256;
  for (const AheadFault& c : kAheadFaults) {
    server.addFault(object, c.fault);
    Seen without = install(0);
    server.addFault(object, c.fault);
    Seen with = install(kFetchAheadConnections);
    EXPECT_EQ(with, without) << c.name;
    if (without.err.empty()) {
      expectInstalled();
    } else {
      EXPECT_NE(without.err.find(fileB().path), std::string::npos) << without.err;
      EXPECT_TRUE(readText(gamePath(fileA().path)) == newA) << c.name;
    }
  }
}

TEST_F(FetchAheadChunks, PauseStopsEveryConnectionAndResumeCompletesTheFiles) {
  Pauser pause;
  test::PauseWatchUI watch(pause);
  pauseSwitch = &pause;
  sink = &watch;
  // The chunks of b.pak come slowly, so workers are mid-body when the pause comes; not so slowly
  // that a read WinHTTP does not hand back before the pause holds a worker for minutes.
  for (const auto& c : fileB().chunks) {
    server.addFault("objects/" + c.sha256, {Fault::Kind::Trickle, 0, 400000, 1});
  }
  std::vector<std::string> expected = wanted(0);
  server.holdAfter("objects/" + expected.front().substr(0, 64), 5000);
  Seen s;
  std::thread run([&] { s = install(kFetchAheadConnections); });
  ASSERT_TRUE(server.waitHeld());
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the trickles are under way
  pause.set(true);
  server.release();
  watch.held.wait();
  // Paused: no request starts, and the trickling bodies are dropped by their readers.
  std::size_t before = server.requests().size();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  EXPECT_EQ(server.requests().size(), before);
  pause.set(false);
  run.join();
  ASSERT_EQ(s.err, "");
  expectInstalled();
  EXPECT_TRUE(std::none_of(watch.details.begin(), watch.details.end(),
                           [](const std::string& d) { return d.find("retrying") != d.npos; }));
  EXPECT_EQ(watch.reports.back().got, watch.reports.back().total);
}

}  // namespace
}  // namespace mk

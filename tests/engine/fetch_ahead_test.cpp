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

class FetchAheadRun : public test::EngineTest {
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
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"cut once", {Fault::Kind::Cut, 0, 7000, 1}},
      {"damaged", {Fault::Kind::Corrupt, 0, 10, 1}},
      {"one byte too many", {Fault::Kind::Extra, 0, 0, 1}},
      {"500 once", {Fault::Kind::Status, 500, 0, 1}},
      {"500 every time", {Fault::Kind::Status, 500, 0, kDownloadAttempts}},
  };
  for (const Case& c : cases) {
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

}  // namespace
}  // namespace mk

#include "engine/download.hpp"

#include <thread>

#include "engine/progress.hpp"
#include "engine_fixture.hpp"

namespace mk {
namespace {

using test::Fault;

class Download : public test::EngineTest {
 protected:
  // Larger than one read of the copy loop, so a pause after the hold is always seen mid-body.
  const std::string content = test::noise(3000000, 1);
  manifest::File f;
  void SetUp() override {
    EngineTest::SetUp();
    f = wholeFile("data/a.bin", content);
  }
  Error run() {
    Progress p = newProgress(engine(), f.size);
    return downloadFile(f, p);
  }
  std::string installed() { return readText(gamePath(f.path)); }
  bool partExists() { return std::filesystem::exists(partPath(gamePath(f.path))); }
};

TEST_F(Download, FreshInstallVerifiesReplacesAndCaches) {
  writeGameFile(f.path, "old content");
  ASSERT_FALSE(run());
  EXPECT_EQ(installed(), content);
  EXPECT_FALSE(partExists());
  EXPECT_EQ(objectRequests(), std::vector<std::string>{f.sha256 + "|"});
  ASSERT_TRUE(l->files.contains(f.path));
  EXPECT_EQ(l->files.find(f.path)->sha256, f.sha256);
  EXPECT_EQ(l->files.find(f.path)->size, f.size);
  EXPECT_EQ(l->files.find(f.path)->modTime, statFile(gamePath(f.path))->modTimeNs);
  EXPECT_NE(readText(l->game / ".launcher-state.json").find(f.path), std::string::npos);
}

TEST_F(Download, ResumesFromThePartFile) {
  struct Case {
    const char* name;
    bool ranges;
    std::string part;
    std::string wantRange;
    std::int64_t firstReport;
  } cases[] = {
      {"range honoured", true, content.substr(0, 100000), "bytes=100000-", 100000},
      {"range ignored", false, content.substr(0, 100000), "bytes=100000-", 100000},
      {"part too long", true, content + "xyz", "", 0},
      {"part complete", true, content, "-", 3000000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    server.honourRanges(c.ranges);
    std::filesystem::create_directories(gamePath("data"));
    ASSERT_FALSE(writeFile(partPath(gamePath(f.path)), c.part));
    fakeUI.reports.clear();
    ASSERT_FALSE(run());
    EXPECT_EQ(installed(), content);
    auto reqs = objectRequests();
    if (c.wantRange == "-") {
      EXPECT_TRUE(reqs.empty());
    } else {
      EXPECT_EQ(reqs, std::vector<std::string>{f.sha256 + "|" + c.wantRange});
    }
    ASSERT_FALSE(fakeUI.reports.empty());
    EXPECT_EQ(fakeUI.reports.front().got, c.firstReport);
    if (!c.ranges) {
      EXPECT_EQ(fakeUI.reports[1].got, 0);  // the server restarted the file
    }
  }
}

TEST_F(Download, RetriesWithMessagesAndGrowingWaits) {
  server.addFault("objects/" + f.sha256, Fault{Fault::Kind::Status, 503, 0, 3});
  ASSERT_FALSE(run());
  EXPECT_EQ(installed(), content);
  EXPECT_EQ(fakeUI.details,
            (std::vector<std::string>{"server answered 503 Service Unavailable; retrying (1/5)",
                                      "server answered 503 Service Unavailable; retrying (2/5)",
                                      "server answered 503 Service Unavailable; retrying (3/5)"}));
  EXPECT_EQ(sleptSeconds(), (std::vector<long>{2, 4, 6}));
}

TEST_F(Download, GivesUpAfterSixAttempts) {
  server.addFault("objects/" + f.sha256, Fault{Fault::Kind::Status, 404, 0, 6});
  Error err = run();
  EXPECT_EQ(err.text(), "server answered 404 Not Found");
  EXPECT_EQ(fakeUI.details.size(), 5u);
  EXPECT_EQ(fakeUI.details.back(), "server answered 404 Not Found; retrying (5/5)");
  EXPECT_EQ(sleptSeconds(), (std::vector<long>{2, 4, 6, 8, 10}));
  EXPECT_EQ(objectRequests().size(), 6u);
}

TEST_F(Download, CutBodiesResumeAndWrongBytesAreRejected) {
  // A body cut short is resumed from what arrived.
  server.addFault("objects/" + f.sha256, Fault{Fault::Kind::Cut, 0, 120000, 1});
  ASSERT_FALSE(run());
  EXPECT_EQ(installed(), content);
  auto reqs = objectRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[1], f.sha256 + "|bytes=120000-");

  // Wrong bytes, or a body that does not stop: the check fails, nothing is installed and no
  // .part is left; the endless body never grows the .part past one extra byte.
  for (auto kind : {Fault::Kind::Corrupt, Fault::Kind::Extra}) {
    std::filesystem::remove(gamePath(f.path));
    server.addFault("objects/" + f.sha256, Fault{kind, 0, 5, 1});
    EXPECT_EQ(run().text(), "downloaded file is damaged; run the launcher again");
    EXPECT_FALSE(partExists());
    EXPECT_FALSE(std::filesystem::exists(gamePath(f.path)));
  }
}

TEST_F(Download, WrongPasswordStopsAtOnce) {
  server.requirePassword("secret");
  fakeUI.answers = {std::nullopt};
  EXPECT_TRUE(is(run(), kErrWrongPassword));
  EXPECT_TRUE(fakeUI.details.empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Download, PauseInTheMiddleResumesWithoutCountingAnAttempt) {
  Pauser pause;
  test::PauseWatchUI watch(pause);
  pauseSwitch = &pause;
  sink = &watch;
  // A resumed transfer (206) makes no report of its own after the request, so the only report
  // while paused is the one from the wait.
  std::filesystem::create_directories(gamePath("data"));
  ASSERT_FALSE(writeFile(partPath(gamePath(f.path)), content.substr(0, 1000)));
  server.holdAfter("objects/" + f.sha256, 100000);
  Error err = Error::make("not run");
  std::thread worker([&] { err = run(); });
  ASSERT_TRUE(server.waitHeld());
  pause.set(true);
  server.release();
  // The download stops at its next read and reports from hold() while it waits.
  watch.held.wait();
  pause.set(false);
  worker.join();
  ASSERT_FALSE(err) << err.text();
  EXPECT_EQ(installed(), content);
  auto reqs = objectRequests();

  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0], f.sha256 + "|bytes=1000-");
  EXPECT_TRUE(reqs[1].starts_with(f.sha256 + "|bytes=")) << reqs[1];
  EXPECT_TRUE(watch.details.empty());
  EXPECT_TRUE(clock.sleeps().empty());
}

TEST_F(Download, TargetThatCannotBeReplacedKeepsTheVerifiedPart) {
  // A folder in the target's place cannot be replaced by a file.
  std::filesystem::create_directories(gamePath(f.path) / "inside");
  Error err = run();
  ASSERT_TRUE(err);
  EXPECT_TRUE(partExists());
  // The next run takes the complete .part without a request.
  std::filesystem::remove_all(gamePath(f.path));
  server.clearRequests();
  ASSERT_FALSE(run());
  EXPECT_TRUE(objectRequests().empty());
  EXPECT_EQ(installed(), content);
}

TEST_F(Download, StalledAndTricklingBodiesEndInRetriesAndTheirOwnError) {
#ifdef _WIN32
  // Under Wine the one shared test server would keep a thread on every abandoned stalled body
  // and stop answering the tests after this one; WinHTTP's stall floor is tested on its own.
  GTEST_SKIP() << "needs a test server of its own";
#endif
  // The product's floor (1 KB/s over 30 s) with a one-second window, so six attempts take six.
  LauncherOptions o;
  o.url = server.url();
  o.exePath = exe();
  o.input = std::make_shared<test::StringReader>("");
  o.http.minBodyRateWindow = std::chrono::milliseconds(1000);
  auto made = newLauncher(o);
  ASSERT_TRUE(made);
  l = std::move(*made);
  struct Case {
    const char* name;
    Fault fault;
  } cases[] = {
      {"no byte after the headers", Fault{Fault::Kind::Stall, 0, 0, kDownloadAttempts}},
      {"200 bytes a second", Fault{Fault::Kind::Trickle, 0, 200, kDownloadAttempts}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.clearRequests();
    resetUI();
    server.addFault("objects/" + f.sha256, c.fault);
    Error err = run();
    EXPECT_TRUE(err.text().ends_with(": " + stallText(o.http))) << err.text();
    ASSERT_EQ(fakeUI.details.size(), 5u);
    EXPECT_TRUE(fakeUI.details.back().ends_with(stallText(o.http) + "; retrying (5/5)"));
    auto reqs = objectRequests();
    ASSERT_EQ(reqs.size(), 6u);
    // What trickled in is kept: the next attempt asks for the rest.
    if (c.fault.kind == Fault::Kind::Trickle) {
      EXPECT_NE(reqs[1], f.sha256 + "|");
    }
    EXPECT_FALSE(std::filesystem::exists(gamePath(f.path)));
    std::filesystem::remove(partPath(gamePath(f.path)));
  }
}

}  // namespace
}  // namespace mk

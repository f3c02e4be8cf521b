// A launcher in a temporary folder talking to a real test server, with a clock the test drives
// so retry waits cost nothing.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "base/event.hpp"
#include "base/sha256.hpp"
#include "engine/chunked.hpp"
#include "engine/download.hpp"
#include "engine/plan.hpp"
#include "engine/transfer.hpp"
#include "engine/engine.hpp"
#include "engine/launcher.hpp"
#include "engine/launcher_fixture.hpp"
#include "engine/progress.hpp"
#include "manifest/chunks.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_processes.hpp"
#include "support/readers.hpp"
#include "support/test_server.hpp"

namespace mk::test {

// Deterministic bytes that the chunker cuts at content boundaries.
inline std::string noise(std::size_t size, std::uint32_t seed) {
  std::mt19937_64 gen(seed);
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; i += 8) {
    std::uint64_t v = gen();
    for (std::size_t k = 0; k < 8 && i + k < size; ++k)
      out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

// Signals `held` when a progress report arrives while the switch is on: with a clock that does
// not move, reads are throttled, so that report comes from the wait for the resume.
class PauseWatchUI : public FakeUI {
 public:
  explicit PauseWatchUI(const Pauser& p) : pause_(p) {}
  Event held;
  void progress(std::int64_t got, std::int64_t total, std::int64_t speed) override {
    FakeUI::progress(got, total, speed);
    if (pause_.paused()) held.signal();
  }

 private:
  const Pauser& pause_;
};

class EngineTest : public LauncherTest {
 protected:
  TestServer server;
  FakeClock clock;
  std::unique_ptr<Launcher> l;

  FakeProcesses processes;
  UpdateSink* sink = &fakeUI;     // where the engine reports; a test may point it elsewhere
  Pauser* pauseSwitch = nullptr;  // null: never paused
  bool windowMode = false;

  void SetUp() override {
    l = make(server.url());
    ASSERT_TRUE(l);
  }

  Engine engine() {
    return Engine{.launcher = *l,
                  .sink = *sink,
                  .clock = clock,
                  .processes = processes,
                  .pause = pauseSwitch,
                  .windowMode = windowMode};
  }

  // Runs the download of one planned file as an update run does, without fetching ahead.
  Error runPlanned(FilePlan plan, Progress& p) {
    ServerClient server = engine().server();
    ObjectFetcher fetcher(server, pauseFlag(pauseSwitch));
    InstallBatch installs(l->files, clock);
    RunPlan run;
    run.add(std::move(plan));
    DownloadRun d{run, fetcher, installs, p, nullptr};
    Error e = run.files[0].chunked() ? downloadChunked(d, 0) : downloadWhole(d, 0);
    if (e) return e;
    return installs.commit();
  }
  Error downloadFile(const manifest::File& f, Progress& p) {
    return runPlanned(planFile(l->game, f, nullptr), p);
  }
  Error rebuildFile(const manifest::File& f, const LocalChunkMap& m, ResumePoint r, Progress& p) {
    return runPlanned(planChunks(l->game, f, m, std::move(r)), p);
  }

  // A manifest file served whole.
  manifest::File wholeFile(const std::string& path, const std::string& content) {
    std::string digest = server.putObject(content);
    return manifest::File{path, static_cast<std::int64_t>(content.size()), digest, {}};
  }

  // A manifest file cut into chunks, each served as an object.
  manifest::File chunkedFile(const std::string& path, const std::string& content) {
    StringReader r(content);
    auto chunks = manifest::splitChunks(r);
    EXPECT_TRUE(chunks);
    std::size_t off = 0;
    for (const auto& c : *chunks) {
      server.putObject(content.substr(off, static_cast<std::size_t>(c.size)));
      off += static_cast<std::size_t>(c.size);
    }
    return manifest::File{path, static_cast<std::int64_t>(content.size()), sha256Hex(content),
                          *chunks};
  }

  void resetUI() {
    fakeUI.asked.clear();
    fakeUI.statuses.clear();
    fakeUI.details.clear();
    fakeUI.reports.clear();
    fakeUI.latests.clear();
    fakeUI.installs = 0;
  }

  std::filesystem::path gamePath(const std::string& rel) const { return l->game / rel; }

  void writeGameFile(const std::string& rel, const std::string& content) {
    std::filesystem::create_directories(gamePath(rel).parent_path());
    ASSERT_FALSE(writeFile(gamePath(rel), content));
  }

  std::vector<long> sleptSeconds() const {
    std::vector<long> out;
    for (auto d : clock.sleeps()) {
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    }
    return out;
  }

  std::vector<std::string> objectRequests() const {
    std::vector<std::string> out;
    for (const auto& r : server.requests()) {
      if (r.path.starts_with("/objects/")) out.push_back(r.path.substr(9) + "|" + r.range);
    }
    return out;
  }
};

}  // namespace mk::test

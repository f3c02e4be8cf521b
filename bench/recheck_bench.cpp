// The window's timed re-check, timed: an update run after an earlier one in the same process
// (checkedBefore), against a launcher folder that already holds the server's release, so that
// nothing is new. It is what every open window does every ten minutes, and what the download
// server answers most. Driven by bench/run-server-cost.
//
//   recheck_bench FOLDER URL RUNS   prints "recheck: median <s> s, fastest <s> s, <n> runs"
//
// FOLDER is the folder of an installed launcher (its MorvaneLauncher need not exist); the
// first run is the run before the re-checks and is not counted.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "engine/engine.hpp"
#include "engine/launcher.hpp"
#include "engine/update.hpp"
#include "platform/process.hpp"

namespace {

// Says nothing and never has a password.
class QuietSink final : public mk::UpdateSink {
 public:
  std::pair<std::string, bool> askPassword(bool) override { return {"", false}; }
  void detail(std::string_view) override {}
  void installing() override {}
  void latest(std::shared_ptr<const mk::manifest::Manifest>) override {}
  void progress(std::int64_t, std::int64_t, std::int64_t) override {}
  void status(std::string_view) override {}
};

[[noreturn]] void die(const std::string& text) {
  std::fprintf(stderr, "recheck_bench: %s\n", text.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) die("usage: recheck_bench FOLDER URL RUNS");
  const int runs = std::atoi(argv[3]);
  if (runs < 1) die("RUNS must be at least 1");
  mk::LauncherOptions o;
  o.exePath = std::filesystem::path(argv[1]) / "MorvaneLauncher";
  o.url = argv[2];
  auto l = mk::newLauncher(o);
  if (!l) die(l.error().text());
  QuietSink sink;
  mk::Engine e{.launcher = **l,
               .sink = sink,
               .clock = mk::systemClock(),
               .processes = mk::systemProcesses()};
  if (mk::UpdateResult r = mk::update(e, false); r.err) die(r.err.text());
  std::vector<double> seconds;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    mk::UpdateResult r = mk::update(e, true);
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    if (r.err) die(r.err.text());
    seconds.push_back(took.count());
  }
  std::sort(seconds.begin(), seconds.end());
  std::printf("recheck: median %.4f s, fastest %.4f s, %d runs\n", seconds[seconds.size() / 2],
              seconds.front(), runs);
  return 0;
}

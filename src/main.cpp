// The entry: flags, the mode choice between window and console, and the error exit.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.hpp"
#include "base/flags.hpp"
#include "base/text.hpp"
#include "console/console_ui.hpp"
#include "console/run_console.hpp"
#include "engine/engine.hpp"
#include "engine/launcher.hpp"
#include "platform/allocator.hpp"
#include "platform/console.hpp"
#include "platform/input.hpp"
#include "platform/instance.hpp"
#include "platform/process.hpp"
#include "window/host.hpp"

namespace {

using namespace mk;

// Scales every wait of the engine (retry schedule, retries of downloads) for end-to-end tests;
// a product run never sets it.
constexpr const char* kWaitScaleVariable = "MORVANE_LAUNCHER_WAIT_SCALE";

class ScaledClock final : public Clock {
 public:
  explicit ScaledClock(double scale) : scale_(scale) {}
  Nanos now() const override { return systemClock().now(); }
  std::chrono::system_clock::time_point wallNow() const override { return systemClock().wallNow(); }
  void sleep(Nanos d) override { systemClock().sleep(scaled(d)); }
  bool waitFor(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Nanos d,
               const std::function<bool()>& ready) override {
    return systemClock().waitFor(cv, lock, scaled(d), ready);
  }

 private:
  Nanos scaled(Nanos d) const {
    return Nanos(static_cast<Nanos::rep>(static_cast<double>(d.count()) * scale_));
  }

  double scale_;
};

[[noreturn]] void errorExit(const Error& err, LineReader& in) {
  writeStdout(fmt::format("\nERROR: {}\n", terminalSafe(err.text())));
  // Only a person at a console can answer the prompt; a script's run ends at once.
  if (inputIsInteractive()) {
    writeStdout("Press Enter to close.\n");
    (void)in.readLine();  // only the Enter matters
  }
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  tuneAllocator();
  setProcessArgs(systemArgs(argc, argv));

  std::string url;
  bool noPlay = false, pause = false, console = false, yes = true, repair = false;
  FlagSet flags(argc > 0 ? argv[0] : "MorvaneLauncher");
  flags.text("url", &url, fmt::format("download folder URL (default {})", kDefaultURL));
  flags.boolean("no-play", &noPlay, "update only, don't start the game (text console, no window)");
  flags.boolean("pause", &pause, "text console: wait for Enter before starting the game");
  flags.boolean("console", &console, "use the text console instead of the launcher window");
  flags.boolean("repair", &repair,
                "check every game file against the release and download what is damaged");
  flags.boolean(
      "yes", &yes,
      "start the game without waiting for Enter (the default now; kept for old shortcuts)");
  auto parsed = flags.parse(processArgs());
  if (parsed.outcome == FlagSet::Outcome::Help) {
    writeStderr(flags.usage());
    return 0;
  }
  if (parsed.outcome == FlagSet::Outcome::Error) {
    writeStderr(parsed.message + "\n" + flags.usage());
    return 2;
  }

  // Both front ends wait on this clock; the window's tasks use it until the process ends.
  Clock* clock = &systemClock();
  static std::unique_ptr<ScaledClock> scaled;
  if (const char* scale = std::getenv(kWaitScaleVariable); scale != nullptr && *scale != '\0') {
    scaled = std::make_unique<ScaledClock>(std::atof(scale));
    clock = scaled.get();
  }

  LauncherOptions options;
  options.url = url;
  // The build's publisher key (MK_PUBLISHER_KEY): with one, only signed releases are installed.
  options.publisherKey = MK_PUBLISHER_KEY;
  auto built = newLauncher(options);
  if (built) (*built)->repair = repair;
  if (built && !console && !noPlay && !pause) {
    if (runWindow(**built, *clock)) {
      // The window's worker, flusher and game watchers are never stopped, and they use the
      // context, the logger and the process arguments: end here, before anything they reach is
      // destroyed under them.
      std::fflush(nullptr);
      std::_Exit(0);
    }
  }

  openConsole();
  // Not owned: the console's input stream lives for the whole process.
  auto in = std::make_shared<LineReader>(std::shared_ptr<Reader>(&standardInput(), [](Reader*) {}));
  writeStdout("Morvane: Kelbrin launcher\n\n");
  if (!built) errorExit(built.error(), *in);

  Launcher& l = **built;
  // One update run per folder at a time, whichever front end runs it. A window that could not
  // open already holds the folder: the console keeps that lock.
  if (Error err = holdInstance(l.base)) errorExit(err, *in);
  l.in = in;
  auto sink = newConsoleUI(in);
  Engine engine{.launcher = l, .sink = *sink, .clock = *clock, .processes = systemProcesses()};
  auto code = runConsole(engine, noPlay, pause, [](std::string_view t) { writeStdout(t); });
  if (!code) errorExit(code.error(), *in);
  return *code;
}

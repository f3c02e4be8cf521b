#include "window/engine_link.hpp"

#include <optional>

#include "engine/client.hpp"
#include "engine/engine.hpp"
#include "engine/notes.hpp"
#include "engine/release_check.hpp"
#include "platform/file.hpp"
#include "platform/logger.hpp"

namespace mk {

namespace {

class LauncherLink final : public EngineLink {
 public:
  LauncherLink(Launcher& l, Clock& clock, ProcessStarter& processes)
      : l_(l), clock_(clock), processes_(processes) {}

  std::filesystem::path baseFolder() const override { return l_.base; }
  std::filesystem::path gameFolder() const override { return l_.game; }
  Clock& clock() const override { return clock_; }

  void attach(UpdateSink& sink, Pauser& pause) override {
    engine_.emplace(Engine{.launcher = l_,
                           .sink = sink,
                           .clock = clock_,
                           .processes = processes_,
                           .pause = &pause,
                           .windowMode = true});
  }

  Options options() const override {
    Config c = l_.settings.snapshot();
    return {c.autoPlay, c.keepOpen};
  }

  Options setOption(Option which, bool value) override {
    Options now;
    Error err = l_.settings.change([&](Config& c) {
      (which == Option::AutoPlay ? c.autoPlay : c.keepOpen) = value;
      now = {c.autoPlay, c.keepOpen};
    });
    // The switch holds for this run either way; the page has no place for the failure.
    if (err) logParts("launcher.json could not be saved:", err.text());
    return now;
  }

  UpdateResult update(bool checkedBefore) override { return mk::update(*engine_, checkedBefore); }

  Result<std::shared_ptr<const manifest::Manifest>> fetchManifest() override {
    // The look while the game runs passes the same release check as an update, so a keyed
    // launcher never shows a release it would refuse.
    auto server = engine_->server();
    auto raw = fetchRelease(server, l_.publisherKey, l_.sequenceFloor);
    if (!raw) return fail(raw.error());
    auto m = manifest::parse(raw->bytes);
    if (!m) return fail(m.error());
    return std::make_shared<const manifest::Manifest>(std::move(*m));
  }

  std::shared_ptr<const manifest::Manifest> installed() const override { return l_.installed(); }
  std::string seenVersion() const override { return mk::seenVersion(l_); }
  void markSeen(std::string_view version) override { mk::markSeen(l_, version); }

  Error startGame(const ProcessCommand& cmd, std::function<void()> onExit) override {
    // A release unpacked on POSIX may lack the execute bit; the start says what is wrong if so.
    (void)setExecutable(cmd.program);
    return startProcess(cmd, std::move(onExit));
  }
  Error startProgram(const ProcessCommand& cmd) override { return processes_.start(cmd); }

 private:
  Launcher& l_;
  Clock& clock_;
  ProcessStarter& processes_;
  std::optional<Engine> engine_;  // set by attach, before the worker starts
};

}  // namespace

std::unique_ptr<EngineLink> linkLauncher(Launcher& l, Clock& clock, ProcessStarter& processes) {
  return std::make_unique<LauncherLink>(l, clock, processes);
}

}  // namespace mk

#include "window/engine_link.hpp"

#include "engine/client.hpp"
#include "engine/notes.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

class LauncherLink final : public EngineLink {
 public:
  explicit LauncherLink(Launcher& l) : l_(l) {}

  std::filesystem::path baseFolder() const override { return l_.base; }
  std::filesystem::path gameFolder() const override { return l_.game; }
  Clock& clock() const override { return *l_.clock; }

  void attach(UpdateSink& sink, Pauser& pause) override {
    l_.ui = &sink;
    l_.windowMode = true;
    l_.pause = &pause;
  }

  Options options() const override {
    Config c = l_.configSnapshot();
    return {c.autoPlay, c.keepOpen};
  }

  Options setOption(Option which, bool value) override {
    Options now;
    l_.changeConfig([&](Config& c) {
      (which == Option::AutoPlay ? c.autoPlay : c.keepOpen) = value;
      now = {c.autoPlay, c.keepOpen};
    });
    return now;
  }

  UpdateResult update(bool checkedBefore) override { return mk::update(l_, checkedBefore); }

  Result<std::shared_ptr<const manifest::Manifest>> fetchManifest() override {
    auto raw = fetchManifestBytes(l_);
    if (!raw) return fail(raw.error());
    auto m = manifest::parse(*raw);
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
  Error startProgram(const ProcessCommand& cmd) override { return startProcess(cmd); }

 private:
  Launcher& l_;
};

}  // namespace

std::unique_ptr<EngineLink> linkLauncher(Launcher& l) { return std::make_unique<LauncherLink>(l); }

}  // namespace mk

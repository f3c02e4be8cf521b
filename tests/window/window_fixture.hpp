// The window front end without a display and without a server: a fake shell, a stand-in for the
// engine with a clock the test drives, tasks that wait for the test to run them, and the running
// processes as the test lists them.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/progress.hpp"
#include "platform/file.hpp"
#include "platform/logger.hpp"
#include "support/fake_clock.hpp"
#include "support/fake_shell.hpp"
#include "support/temp_dir.hpp"
#include "window/engine_link.hpp"
#include "window/launcher_window.hpp"
#include "window/scheduler.hpp"
#include "window/ui_queue.hpp"

namespace mk::test {

inline std::shared_ptr<const manifest::Manifest> release(const std::string& version,
                                                         std::vector<std::string> notes = {},
                                                         std::string exe = "bin/Game.exe") {
  auto m = std::make_shared<manifest::Manifest>();
  m->version = version;
  m->exe = std::move(exe);
  m->args = {"-windowed", "two words"};
  m->notes = std::move(notes);
  return m;
}

class FakeEngine final : public EngineLink {
 public:
  TempDir dir;
  mutable FakeClock fakeClock;

  Options settings;
  int saves = 0;
  // Answers update runs in order; once used up, every run succeeds with `server`.
  std::deque<UpdateResult> runs;
  std::vector<bool> checkedBefore;  // of every run
  std::function<void()> duringRun;  // called inside each run, as the engine's reports would be
  Result<std::shared_ptr<const manifest::Manifest>> server = release("0.2.3");
  int fetches = 0;
  std::shared_ptr<const manifest::Manifest> installedRelease;
  std::string seen;
  std::vector<std::string> marked;

  struct Start {
    ProcessCommand cmd;
    std::function<void()> onExit;
  };
  std::vector<Start> games;
  Error gameError;
  bool exitAtOnce = false;  // the game ends before the start returns
  std::vector<ProcessCommand> programs;

  UpdateSink* sink = nullptr;
  Pauser* pause = nullptr;

  std::filesystem::path baseFolder() const override { return dir.path(); }
  std::filesystem::path gameFolder() const override { return dir / "Game"; }
  Clock& clock() const override { return fakeClock; }
  void attach(UpdateSink& s, Pauser& p) override {
    sink = &s;
    pause = &p;
  }
  Options options() const override { return settings; }
  Options setOption(Option which, bool value) override {
    (which == Option::AutoPlay ? settings.autoPlay : settings.keepOpen) = value;
    ++saves;
    return settings;
  }
  UpdateResult update(bool before) override {
    checkedBefore.push_back(before);
    if (duringRun) duringRun();
    if (runs.empty()) return {*server, false, {}};
    UpdateResult r = std::move(runs.front());
    runs.pop_front();
    return r;
  }
  Result<std::shared_ptr<const manifest::Manifest>> fetchManifest() override {
    ++fetches;
    return server;
  }
  std::shared_ptr<const manifest::Manifest> installed() const override { return installedRelease; }
  std::string seenVersion() const override { return seen; }
  void markSeen(std::string_view version) override { marked.emplace_back(version); }
  Error startGame(const ProcessCommand& cmd, std::function<void()> onExit) override {
    if (gameError) return gameError;
    games.push_back({cmd, onExit});
    if (exitAtOnce) onExit();
    return {};
  }
  Error startProgram(const ProcessCommand& cmd) override {
    programs.push_back(cmd);
    return {};
  }
};

// Keeps the log lines of a test; the logger is the process's.
class LogCapture {
 public:
  LogCapture() {
    setLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // Without the date and time, which the logger puts first.
      std::string text(line.substr(line.size() >= 20 ? 20 : 0));
      if (!text.empty() && text.back() == '\n') text.pop_back();
      lines_.push_back(std::move(text));
    });
  }
  ~LogCapture() { setLogSink(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

class WindowTest : public ::testing::Test {
 protected:
  FakeEngine engine;
  FakeShell shell;
  UiQueue ui;
  Pauser pause;
  LogCapture log;
  std::deque<std::function<void()>> tasks;  // started, not yet run
  // The running processes, asked afresh at each look.
  std::function<std::vector<ProcessEntry>()> running = [] { return std::vector<ProcessEntry>(); };
  std::unique_ptr<LauncherWindow> w;
  std::string seen_;  // what make() gave the window

  void SetUp() override {
    ui.attach(shell);
    make();
  }
  void TearDown() override { ui.detach(); }

  void make(const std::string& seen = "") {
    seen_ = seen;
    w = std::make_unique<LauncherWindow>(
        engine, ui, pause, seen, [this](std::function<void()> fn) { tasks.push_back(fn); },
        [this](const std::function<bool(const ProcessEntry&)>& visit) {
          for (const auto& p : running()) {
            if (visit(p)) return true;
          }
          return false;
        });
  }

  // A worker's scheduler over the window's parts, as the window's worker makes it.
  Scheduler scheduler() {
    return {engine,
            ui,
            w->view(),
            w->game(),
            pause,
            seen_,
            [this](Nanos d) { return w->waitForWake(d); }};
  }

  // A process of the game, running from the game folder.
  ProcessEntry gameProcess() const {
    return {4242, "Game.exe", ProcessEntry::Access::Image,
            pathText(engine.gameFolder() / "bin" / "Game.exe")};
  }

  // Runs the tasks started so far; answers how many ran.
  int runTasks() {
    int ran = 0;
    while (!tasks.empty()) {
      auto fn = std::move(tasks.front());
      tasks.pop_front();
      fn();
      ++ran;
    }
    return ran;
  }

  // True when a signal waits on wake; takes it.
  bool woken() { return w->waitForWake(Nanos(0)); }

  std::vector<long> waitedSeconds() const {
    std::vector<long> out;
    for (auto d : engine.fakeClock.waits()) {
      out.push_back(static_cast<long>(std::chrono::duration_cast<std::chrono::seconds>(d).count()));
    }
    return out;
  }
};

}  // namespace mk::test

#include "window/host.hpp"

#include <chrono>
#include <memory>
#include <thread>

#include "engine/selfupdate.hpp"
#include "platform/process.hpp"
#include "platform/instance.hpp"
#include "platform/logger.hpp"
#include "window/bindings.hpp"
#include "window/engine_link.hpp"
#include "window/launcher_window.hpp"
#include "window/log_file.hpp"
#include "window/page.hpp"
#include "window/shell.hpp"
#include "window/system.hpp"
#include "window/ui_queue.hpp"

namespace mk {

namespace {

constexpr char kTitle[] = "Morvane: Kelbrin";
constexpr int kWidth = 1100;
constexpr int kHeight = 660;
// How long the first update run waits for the page to load. Loading it takes the web view most of
// a core for a moment: a download beside it loses that, and on a busy machine the window stayed
// blank until the download was over. A page that never asks for its state holds updates back no
// longer than this.
constexpr auto kPageWait = std::chrono::seconds(5);

// Detaches the queue from the shell, then destroys the shell, on every way out.
class ShellOwner {
 public:
  ShellOwner(UiQueue& ui, std::unique_ptr<Shell> shell) : ui_(ui), shell_(std::move(shell)) {
    ui_.attach(*shell_);
  }
  ~ShellOwner() {
    ui_.detach();
    shell_.reset();
  }
  ShellOwner(const ShellOwner&) = delete;
  ShellOwner& operator=(const ShellOwner&) = delete;
  Shell& operator*() const { return *shell_; }
  Shell* operator->() const { return shell_.get(); }

 private:
  UiQueue& ui_;
  std::unique_ptr<Shell> shell_;
};

}  // namespace

bool runWindow(Launcher& l, Clock& clock) {
  if (webViewVersion().empty()) return false;
  startLog(l);
  closeOldLauncher();

  // What the worker, the flusher, the game tasks and the instance lock's listener reach lives
  // until the process ends: they are never stopped, and the process ends with them still running.
  auto* ui = new UiQueue();
  if (Error held =
          holdInstance(l.base, [ui] { ui->post([](Shell& shell) { shell.present(); }); })) {
    logLine("another launcher is already open for this folder; showing it and closing");
    showOtherLauncher();
    return true;
  }

  const double scale = systemScale();
  ShellOptions options;
  options.devTools = false;
  options.userDataFolder = webViewDataFolder();
  options.title = kTitle;
  options.width = static_cast<int>(kWidth * scale);
  options.height = static_cast<int>(kHeight * scale);
  options.iconResource = 1;
  options.autoFocus = true;
  options.center = true;
  auto created = createShell(options);
  if (!created) {
    logParts("the window could not be opened:", created.error().text());
    return false;
  }
  ShellOwner shell(*ui, std::move(*created));
  shell->setFixedSize(options.width, options.height);

  EngineLink* engine = linkLauncher(l, clock, systemProcesses()).release();
  auto* pause = new Pauser();
  auto* window = new LauncherWindow(*engine, *ui, *pause, engine->seenVersion());
  engine->attach(*window, *pause);

  bindHostFunctions(*shell, *window);
  shell->loadHtml(page());
  std::thread([window] { window->flusher(); }).detach();
  std::thread([window] {
    (void)window->waitForPage(kPageWait);
    window->worker();
  }).detach();
  shell->run();
  return true;
}

}  // namespace mk

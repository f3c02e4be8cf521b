#include "engine/selfupdate.hpp"

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/text.hpp"
#include "engine/download.hpp"
#include "engine/ui.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"
#include "platform/instance.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace mk {

namespace {
std::filesystem::path withSuffix(const std::filesystem::path& p, const char* suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}
}  // namespace

std::pair<bool, Error> selfUpdate(Launcher& l, const manifest::Manifest& m) {
  if (!m.launcher) return {false, {}};
  const manifest::Launcher& entry = *m.launcher;
  const std::filesystem::path& exe = l.exe;
  auto current = manifest::hashFile(exe);
  if (!current) return {false, current.error()};
  if (current->sha256 == entry.sha256) return {false, {}};

  l.ui->installing();
  l.ui->status("Updating the launcher");
  const std::filesystem::path newExe = withSuffix(exe, ".new");
  const std::filesystem::path oldExe = withSuffix(exe, ".old");
  removeFile(newExe);

  Progress p = newProgress(l, entry.size);
  for (;;) {
    p.hold();
    Error err = fetchTo(l, "launcher", entry.size, entry.sha256, newExe, p);
    if (!err) break;
    if (!is(err, kErrPaused)) return {false, err};
  }
  p.finish(entry.size);
  p.done();

  auto fetched = manifest::hashFile(newExe);
  if (!fetched || fetched->sha256 != entry.sha256) {
    removeFile(newExe);
    return {false, Error::make(std::string(kNewLauncherFailedCheck))};
  }

  removeFile(oldExe);
  if (Error e = renameFile(exe, oldExe)) return {false, e};
  if (Error e = renameFile(newExe, exe)) {
    renameFile(oldExe, exe);
    return {false, e};
  }
  setExecutable(exe);

  ProcessCommand cmd{exe, processArgs(), {}, true};
  if (l.windowMode) {
    releaseInstance();
    if (Error e = startProcess(cmd)) return {false, e};
    return {true, {}};
  }
  // Console mode: the new launcher runs in this console and this process waits for it.
  cmd.detachStdio = false;
  auto code = runProcess(cmd);
  if (!code || *code != 0) std::exit(1);
  return {true, {}};
}

void closeOldLauncher() {
  auto exe = executablePath();
  if (!exe) return;
  const std::filesystem::path oldExe = withSuffix(*exe, ".old");
  if (!statFile(oldExe)) return;
  auto parent = openParentProcess();
  if (!parent) return;
  // Only the launcher of this folder that started us is ever ended.
  if (lowerText(pathText(parent->image.parent_path())) != lowerText(pathText(exe->parent_path()))) {
    return;
  }
  if (!lowerText(pathText(parent->image.filename())).starts_with("morvanelauncher")) return;
  parent->terminate();
  std::thread([oldExe] {
    for (int i = 0; i < 20; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(250));
      if (!removeFile(oldExe)) return;
    }
  }).detach();
}

}  // namespace mk

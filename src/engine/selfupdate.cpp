#include "engine/selfupdate.hpp"

#include <chrono>

#include "base/text.hpp"
#include "engine/download.hpp"
#include "engine/ui.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"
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

SelfUpdateResult selfUpdate(const Engine& e, const manifest::Manifest& m) {
  if (!m.launcher) return {};
  const manifest::Launcher& entry = *m.launcher;
  const std::filesystem::path& exe = e.launcher.exe;
  auto current = manifest::hashFile(exe);
  if (!current) return {.err = current.error()};
  if (current->sha256 == entry.sha256) return {};

  e.sink.installing();
  e.sink.status("Updating the launcher");
  const std::filesystem::path newExe = withSuffix(exe, ".new");
  const std::filesystem::path oldExe = withSuffix(exe, ".old");
  // A download is never carried over from an earlier run; as a rule there is none.
  (void)removeFile(newExe);

  Progress p = newProgress(e, entry.size);
  ServerClient server = e.server();
  PartDigest hashed;
  for (;;) {
    p.hold();
    Error err = fetchTo(server, "launcher", entry.size, entry.sha256, newExe, hashed, p);
    if (!err) break;
    if (!is(err, kErrPaused)) return {.err = err};
  }
  p.finish(entry.size);
  p.done();

  manifest::FileHash fetched = hashed.finish();
  if (fetched.sha256 != entry.sha256 || fetched.size != entry.size) {
    (void)removeFile(newExe);  // the next run fetches it again from the start
    return {.err = Error::make(std::string(kNewLauncherFailedCheck))};
  }

  (void)removeFile(oldExe);  // a leftover of an earlier update; the rename below replaces it
  if (Error err = renameFile(exe, oldExe)) return {.err = err};
  if (Error err = renameFile(newExe, exe)) {
    // Without the roll-back there would be no launcher at all; its own failure cannot be helped
    // here and the error below is what the player sees.
    (void)renameFile(oldExe, exe);
    return {.err = err};
  }
  (void)setExecutable(exe);  // a launcher that cannot be made executable fails its restart

  ProcessCommand cmd{exe, processArgs(), {}, true};
  if (e.windowMode) {
    releaseInstance();
    if (Error err = e.processes.start(cmd)) return {.err = err};
    return {.replaced = true};
  }
  // Console mode: the new launcher runs in this console and this process waits for it.
  cmd.detachStdio = false;
  auto code = e.processes.run(cmd);
  return {.replaced = true, .exitCode = (code && *code == 0) ? 0 : 1};
}

std::thread closeOldLauncher(const std::filesystem::path& exe, const ParentOpener& openParent,
                             Clock& clock) {
  const std::filesystem::path oldExe = withSuffix(exe, ".old");
  if (!statFile(oldExe)) return {};
  auto parent = openParent();
  if (!parent) return {};
  // Only the launcher of this folder that started us is ever ended.
  if (lowerText(pathText(parent->image.parent_path())) != lowerText(pathText(exe.parent_path()))) {
    return {};
  }
  if (!lowerText(pathText(parent->image.filename())).starts_with("morvanelauncher")) return {};
  parent->terminate();
  return std::thread([oldExe, &clock] {
    for (int i = 0; i < 20; ++i) {
      clock.sleep(std::chrono::milliseconds(250));
      if (!removeFile(oldExe)) return;
    }
  });
}

void closeOldLauncher() {
  auto exe = executablePath();
  if (!exe) return;
  std::thread removal = closeOldLauncher(*exe, openParentProcess, systemClock());
  if (removal.joinable()) removal.detach();
}

}  // namespace mk

#include "engine/selfupdate.hpp"

#include <fmt/format.h>

#include <chrono>

#include "base/text.hpp"
#include "engine/download.hpp"
#include "engine/release_check.hpp"
#include "engine/ui.hpp"
#include "manifest/chunks.hpp"
#include "platform/file.hpp"
#include "platform/paths.hpp"
#include "platform/process.hpp"

namespace mk {

namespace {

// How long a new launcher started in window mode has to come up before it is rolled back.
constexpr auto kStartPoll = std::chrono::milliseconds(250);
constexpr int kStartPolls = 120;

std::filesystem::path withSuffix(const std::filesystem::path& p, const char* suffix) {
  std::filesystem::path out = p;
  out += suffix;
  return out;
}

std::filesystem::path startingMarker(const std::filesystem::path& exe) {
  return withSuffix(exe, ".starting");
}

// The codes a launcher ends with by itself: 0, 1 after an error, 2 for a command-line error.
// Anything else (a signal, an exception code) is a crash.
bool isLauncherExitCode(int code) { return code >= 0 && code <= 2; }

Error syncExisting(const std::filesystem::path& path) {
  auto file = File::open(path, File::Mode::Update);
  if (!file) return file.error();
  Error err = file->sync();
  Error closeErr = file->close();
  return err ? err : closeErr;
}

// Puts the old launcher back in place of a new one that could not start.
Error rollBack(const std::filesystem::path& exe, const std::filesystem::path& oldExe,
               const std::filesystem::path& marker, const Error& why) {
  if (Error err = renameFile(oldExe, exe)) return err.wrap(std::string(kNewLauncherDidNotStart));
  (void)removeFile(marker);  // harmless when left: the next start removes it
  return Error::make(fmt::format("{} ({}); the previous launcher was put back",
                                 kNewLauncherDidNotStart, why.text()));
}

// After a roll-back this launcher goes on with the game update, so the folder must be its own
// again. Another launcher that took it meanwhile (the new one, late, or a second start) keeps it,
// and this one ends.
SelfUpdateResult retakeFolder(const Engine& e, const Error& rolledBack) {
  if (Error held = holdInstance(e.launcher.base)) {
    e.sink.detail(fmt::format("{}; {}", rolledBack.text(), held.text()));
    return {.replaced = true, .exitCode = e.windowMode ? 0 : 1};
  }
  return {.err = rolledBack};
}

}  // namespace

SelfUpdateResult selfUpdate(const Engine& e, const manifest::Manifest& m, std::uint64_t sequence) {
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
  ObjectFetcher from(server, pauseFlag(e.pause));
  PartDigest hashed;
  for (;;) {
    p.hold();
    Error err = fetchTo(from, ObjectRef{entry.sha256, entry.size}, newExe, hashed, p);
    if (err.ok()) break;
    if (!is(err, kErrPaused)) return {.err = err};
  }
  p.finish(entry.size);
  p.done();

  manifest::FileHash fetched = hashed.finish();
  if (fetched.sha256 != entry.sha256 || fetched.size != entry.size) {
    (void)removeFile(newExe);  // the next run fetches it again from the start
    return {.err = Error::make(std::string(kNewLauncherFailedCheck))};
  }
  // Executable and on disk before it takes the launcher's name: a kill or power cut after the
  // swap must find a launcher that starts.
  if (Error err = setExecutable(newExe)) return {.err = err};
  if (Error err = syncExisting(newExe)) return {.err = err};

  // The new launcher removes this once it is up; still there after an abnormal end, it says
  // the new launcher never started and the old one is put back.
  const std::filesystem::path marker = startingMarker(exe);
  // The swap is the first change a failure of this run cannot undo: the release it replaces
  // must not be taken again afterwards.
  if (Error err = raiseFloorBeforeChange(e.launcher.sequenceFloor, sequence)) {
    return {.err = err, .stopsRun = true};
  }
  if (Error err = writeFile(marker, "")) return {.err = err};
  if (Error err = swapExecutable(exe, newExe, oldExe)) {
    (void)removeFile(marker);  // nothing was swapped
    return {.err = err};
  }

  ProcessCommand cmd{exe, processArgs(), {}, true};
  releaseInstance();  // the new launcher takes the folder's lock
  if (e.windowMode) {
    Error err = e.processes.start(cmd);
    // Up, it ends this process; a start that never gets there is rolled back.
    for (int i = 0; err.ok() && i < kStartPolls; ++i) {
      if (!statFile(marker)) return {.replaced = true};
      e.clock.sleep(kStartPoll);
    }
    return retakeFolder(e, rollBack(exe, oldExe, marker, err));
  }
  // Console mode: the new launcher runs in this console and this process waits for it.
  cmd.detachStdio = false;
  auto code = e.processes.run(cmd);
  if ((!code || !isLauncherExitCode(*code)) && statFile(marker)) {
    Error why = code ? Error::make(fmt::format("ended with code {}", *code)) : code.error();
    return retakeFolder(e, rollBack(exe, oldExe, marker, why));
  }
  (void)removeFile(marker);  // an old launcher that does not know it may leave it behind
  return {.replaced = true, .exitCode = (code && *code == 0) ? 0 : 1};
}

void restoreLauncher(const std::filesystem::path& exe) {
  if (statFile(exe)) return;
  // A self-update ended between its two renames: the old launcher is the one known to start.
  for (const char* suffix : {".old", ".new"}) {
    std::filesystem::path from = withSuffix(exe, suffix);
    if (statFile(from) && renameFile(from, exe).ok()) return;
  }
}

void markLauncherUp(const std::filesystem::path& exe) { (void)removeFile(startingMarker(exe)); }

std::thread closeOldLauncher(const std::filesystem::path& exe, const ParentOpener& openParent,
                             Clock& clock) {
  const std::filesystem::path oldExe = withSuffix(exe, ".old");
  if (!statFile(oldExe)) return {};
  auto parent = openParent();
  if (!parent) return {};
  // Only the launcher of this folder that started us is ever ended.
  if (foldCase(pathText(parent->image.parent_path())) != foldCase(pathText(exe.parent_path()))) {
    return {};
  }
  if (!foldCase(pathText(parent->image.filename())).starts_with("morvanelauncher")) return {};
  parent->terminate();
  return std::thread([oldExe, &clock] {
    for (int i = 0; i < 20; ++i) {
      clock.sleep(std::chrono::milliseconds(250));
      if (removeFile(oldExe).ok()) return;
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

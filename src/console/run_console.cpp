/*
 * Drives the console run. update is retried, with a message and a wait from kRetrySchedule, until
 * it succeeds or the retry rules stop it. A failed update falls back to the installed release,
 * unless the password was wrong or noPlay is set. A successful one prints the notes new since the
 * version seen before the run and records the new version; then the game's executable is started
 * in the game directory.
 */
#include "console/run_console.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "engine/notes.hpp"
#include "engine/update.hpp"
#include "platform/file.hpp"
#include "platform/process.hpp"

namespace mk {

void printNotes(const manifest::Manifest& m, std::string_view seen, const OutputSink& out) {
  // Each release becomes one block opening with a blank line, and the date appears in parentheses
  // only when given.
  for (const auto& r : m.notesSince(seen)) {
    // Versions, dates and notes come from the server: never raw to the terminal.
    std::string text = "\n";
    if (!r.date.empty()) {
      text +=
          fmt::format("What's new in {} ({}):\n", terminalSafe(r.version), terminalSafe(r.date));
    } else {
      text += fmt::format("What's new in {}:\n", terminalSafe(r.version));
    }
    for (const auto& note : r.notes) text += fmt::format("  - {}\n", terminalSafe(note));
    out(text);
  }
}

Result<int> runConsole(const Engine& e, bool noPlay, bool pause, const OutputSink& out) {
  const Launcher& l = e.launcher;
  // Read before the update, so the notes compare against what was seen before this run.
  const std::string seen = seenVersion(l);
  UpdateResult run;
  for (std::size_t counter = 0;; ++counter) {
    run = update(e, false);
    if (run.replaced) return run.exitCode;
    const Error& err = run.err;
    // counter is the number of waits so far, and reaching the schedule's length stops the loop. So
    // kRetrySchedule[counter] below stays in range, and a schedule of three waits allows four
    // updates.
    if (err.ok() || is(err, kErrWrongPassword) || counter == kRetrySchedule.size()) break;
    // After at least one wait, an unreachable server ends the retries when an installed release
    // can be started instead.
    if (is(err, kErrUnreachable) && counter > 0 && l.installed()) break;
    out(fmt::format("\n{}\n", terminalSafe(err.text())));
    if (isLocked(err)) out("The game may still be running. Close it and the update carries on.\n");
    out(fmt::format("Trying again in {} seconds...\n", kRetrySchedule[counter].count()));
    e.clock.sleep(kRetrySchedule[counter]);
  }

  std::shared_ptr<const manifest::Manifest> game;
  if (run.err) {
    if (is(run.err, kErrWrongPassword) || noPlay) return fail(run.err);
    game = l.installed();
    if (!game) return fail(run.err);
    out(fmt::format("\nCouldn't update ({}).\nStarting the version you have, {}.\n",
                    terminalSafe(run.err.text()), terminalSafe(game->version)));
  } else {
    printNotes(*run.manifest, seen, out);
    markSeen(l, run.manifest->version);
    game = run.manifest;
  }
  if (noPlay) return 0;

  if (pause) {
    out("\nPress Enter to play.");
    (void)l.in->readLine();  // only the Enter matters
  }
  out("Starting the game...\n");
  std::filesystem::path exe = joinManifestPath(l.game, game->exe);
  // A game that cannot be made executable fails to start, which is reported below.
  (void)setExecutable(exe);
  if (Error err = e.processes.start({exe, game->args, l.game, true})) return fail(err);
  e.clock.sleep(std::chrono::seconds(2));
  return 0;
}

}  // namespace mk

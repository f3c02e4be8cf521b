// The console front end's whole run: one update with retries, the fallback to the installed
// release, the new notes, and the start of the game.
#pragma once

#include <string_view>

#include "base/error.hpp"
#include "console/console_ui.hpp"
#include "engine/engine.hpp"
#include "manifest/manifest.hpp"

namespace mk {

// Prints the notes new since seen: a heading per release and "  - " before each note.
void printNotes(const manifest::Manifest& m, std::string_view seen, const OutputSink& out);

// Runs on the entry's task with e.sink a ConsoleUi. out receives the lines the run prints
// itself (the retry messages, the notes, the game start).
// One update with the retry schedule, the new notes, and the game start. Returns the exit code
// the process ends with (1 when a new launcher it handed over to failed), or the error that
// ends the run.
Result<int> runConsole(const Engine& e, bool noPlay, bool pause, const OutputSink& out);

}  // namespace mk

// What an update run works with: the launcher context and the dependencies the front end
// hands in. Built by the front end for each run; every reference outlives the run.
#pragma once

#include "base/clock.hpp"
#include "engine/client.hpp"
#include "engine/fetch_ahead.hpp"
#include "engine/launcher.hpp"
#include "engine/ui.hpp"
#include "platform/process.hpp"

namespace mk {

class Pauser;

struct Engine {
  Launcher& launcher;
  UpdateSink& sink;
  Clock& clock;
  ProcessStarter& processes;
  Pauser* pause = nullptr;  // the window's pause switch; null (never paused) in console mode
  bool windowMode = false;  // the restart after a self-update does not wait in window mode
  int fetchAhead = kFetchAheadConnections;  // connections fetching ahead of the run; 0: none

  // The download server as this run reaches it.
  ServerClient server() const { return ServerClient(launcher.settings, *launcher.client, &sink); }
};

}  // namespace mk

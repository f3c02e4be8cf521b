// Fetch-ahead for an update run: while the run installs its stale files in list order, worker
// threads fetch the objects of the small whole files after the one in hand into their ".part"
// files, over at most `connections` connections at once, so that a release of many small files
// does not pay one round trip after another.
//
// The run's loop stays in charge of everything the player sees. Before it installs a file it
// claims it: that waits for a worker busy on the file, and from then on no worker touches it.
// The worker's attempt then stands as the loop's first attempt on that file: a finished ".part"
// goes on to the whole-file check, a failure is reported and retried exactly as the loop's own
// first failure would be. A worker reports nothing, counts no progress (the loop counts a
// ".part" once, when it takes it up) and prompts for nothing; a pause, a refused password or a
// stop leaves the file to the loop as if no worker had touched it but for the bytes in its
// ".part", which the loop resumes.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/client.hpp"
#include "engine/progress.hpp"
#include "manifest/manifest.hpp"

namespace mk {

// Connections a run opens at once for fetching ahead (besides its own): enough to hide a
// round trip of tens of milliseconds behind small files, few enough for a home router and a
// server's per-client limits.
inline constexpr int kFetchAheadConnections = 16;
// How far ahead of the file in hand a worker may be, in files; bounds the ".part" files a
// failed run leaves behind.
inline constexpr std::size_t kFetchAheadFiles = 64;
// Larger files are left to the loop, which shows their progress as they come.
inline constexpr std::int64_t kFetchAheadMaxSize = 1 << 20;

class FetchAhead {
 public:
  // files is the run's stale list in install order; each must outlive this object, as must
  // http, settings, pause and clock. connections 0 fetches nothing ahead.
  FetchAhead(Settings& settings, http::Client& http, std::filesystem::path game,
             std::vector<const manifest::File*> files, Pauser* pause, Clock& clock,
             int connections);
  // Stops the workers (a transfer under way ends at its next read) and waits for them.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // Claims files[i] for the loop, waiting while a worker is on it. The outcome of the worker's
  // attempt when one was made and counts (empty Error: its ".part" is complete), nothing when
  // the file is the loop's alone to fetch. Claims come in increasing order of i.
  std::optional<Error> claim(std::size_t i);

 private:
  enum class State { Waiting, Busy, Done, Claimed };
  void work();
  bool eligible(std::size_t i) const;
  Error fetch(std::size_t i);

  // Constant after construction.
  ServerClient server_;
  std::filesystem::path game_;
  std::vector<const manifest::File*> files_;
  Pauser* pause_;
  Clock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;     // guarded by mu_
  bool refused_ = false;  // guarded by mu_; the server refused the password: no more fetching
  // guarded by mu_; the next file a worker considers (the first is the loop's at once)
  std::size_t next_ = 1;
  std::size_t claimed_ = 0;                    // guarded by mu_; the file in the loop's hand
  std::vector<State> state_;                   // guarded by mu_
  std::vector<std::optional<Error>> outcome_;  // guarded by mu_

  std::atomic<bool> cancel_ = false;  // set with stop_; ends a transfer under way

  std::vector<std::thread> workers_;
};

}  // namespace mk

// Fetch-ahead for an update run: while the run installs its stale files in list order, worker
// threads fetch what comes after the one in hand, over at most `connections` connections at
// once, so that a release does not pay one round trip after another: the objects of small whole
// files into their ".part" files, and the server chunks of chunked files (those the installed
// copy cannot give), each streamed into its file's ".part" at its final offset. A worker holds
// no chunk in memory: it writes and digests as the bytes arrive, through a small buffer.
//
// The run's loop stays in charge of everything the player sees. Before it installs a whole file
// or takes up a chunk from the server it claims it: that waits for a worker busy on it, and from
// then on no worker touches it. The worker's attempt then stands as the loop's first attempt: a
// finished ".part" or chunk goes on to the loop's checks, a failure is reported and retried
// exactly as the loop's own first failure would be. A worker reports nothing, counts no progress
// (the loop counts a ".part" or chunk once, when it takes it up) and prompts for nothing; a
// pause, a refused password or a stop leaves the work to the loop as if no worker had touched
// it but for the bytes in its ".part", which the loop resumes or overwrites.
//
// How far ahead workers run is bounded twice: kFetchAheadFiles files past the one in hand, and
// kFetchAheadBytes of work taken up by workers and not yet claimed by the loop.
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
// How many bytes workers may have taken up that the loop has not claimed yet: enough to keep
// every connection busy on chunks of a few MiB, few enough that the chunks the loop reads back
// are still in the page cache and that a run that fails wastes little. A worker may always take
// up one piece of work when none is outstanding, however large.
inline constexpr std::int64_t kFetchAheadBytes = std::int64_t{64} << 20;
// Larger whole files are left to the loop, which shows their progress as they come.
inline constexpr std::int64_t kFetchAheadMaxSize = 1 << 20;

class FetchAhead {
 public:
  // files is the run's stale list in install order; each must outlive this object, as must
  // http, settings, pause and clock. serverChunks, when given, holds for each chunked file the
  // indices of the chunks the run takes from the server, in increasing order (none for a whole
  // file). connections 0 fetches nothing ahead.
  FetchAhead(Settings& settings, http::Client& http, std::filesystem::path game,
             std::vector<const manifest::File*> files, Pauser* pause, Clock& clock, int connections,
             const std::vector<std::vector<std::size_t>>& serverChunks = {});
  // Stops the workers (a transfer under way ends at its next read) and waits for them.
  ~FetchAhead();
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // Claims files[i] for the loop, waiting while a worker is on it. The outcome of the worker's
  // attempt when one was made and counts (empty Error: its ".part" is complete), nothing when
  // the file is the loop's alone to fetch (always for a chunked file). Claims come in
  // increasing order of i.
  std::optional<Error> claim(std::size_t i);
  // Claims chunk c of files[i], the file claimed last, in the same way: an empty Error means
  // the chunk was written to its place in the ".part" and matched its digest as it streamed.
  // Claims of one file's chunks come in increasing order of c.
  std::optional<Error> claimChunk(std::size_t i, std::size_t c);

 private:
  enum class State { Waiting, Busy, Done, Claimed };
  // One piece of work: a whole small file, or one chunk of a chunked file.
  struct Task {
    std::size_t file = 0;
    std::size_t chunk = 0;    // index in the file's chunks; for a whole file 0
    bool whole = false;       // the whole object of an unchunked file
    std::int64_t offset = 0;  // where the chunk goes in the ".part"
    std::int64_t size = 0;
  };
  void work();
  // Whether the next task lies within both bounds; under mu_.
  bool withinReach() const;
  // Waits for task t and hands it to the loop; under mu_.
  std::optional<Error> take(std::size_t t, std::unique_lock<std::mutex>& lock);
  Error fetch(const Task& t);

  // Constant after construction.
  ServerClient server_;
  std::filesystem::path game_;
  std::vector<const manifest::File*> files_;
  Pauser* pause_;
  Clock& clock_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;        // guarded by mu_
  bool refused_ = false;     // guarded by mu_; the server refused the password: no more fetching
  std::vector<Task> tasks_;  // in install order
  std::vector<std::size_t> firstTask_;  // files_[i]'s tasks are [firstTask_[i], firstTask_[i+1])

  // guarded by mu_; the next task a worker considers (a first whole file is the loop's at once)
  std::size_t next_ = 0;
  std::size_t claimed_ = 0;  // guarded by mu_; the file in the loop's hand
  // guarded by mu_; bytes of the tasks workers took up that the loop has not claimed
  std::int64_t ahead_ = 0;
  std::vector<State> state_;                   // guarded by mu_; per task
  std::vector<std::optional<Error>> outcome_;  // guarded by mu_; per task

  std::atomic<bool> cancel_ = false;  // set with stop_; ends a transfer under way

  std::vector<std::thread> workers_;
};

}  // namespace mk

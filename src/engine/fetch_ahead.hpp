// Fetch-ahead for an update run: while the run installs its stale files in plan order, worker
// threads fetch what comes after the one in hand, so that a release does not pay one round trip
// after another: the objects of small whole files into their ".part" files, and the server
// pieces of chunked files, each streamed into its file's ".part" at its final offset, and the
// deltas of delta pieces. A worker holds no chunk in memory: it writes and digests as the bytes
// arrive, through a small buffer; a delta (at most half a chunk) it keeps for the loop, which
// applies it. Its tasks are the plan's own: a whole file the plan fetches, or a piece whose
// source is the server or a delta.
//
// The run's loop stays in charge of everything the player sees. Before it installs a whole file
// or takes up a piece from the server it claims it: that waits, in short steps that show the
// worker's bytes, for a worker busy on it, and from then on no worker touches it. The worker's
// attempt then stands as the loop's first attempt: a finished ".part" or piece goes on to the
// loop's checks, a failure is reported and retried exactly as the loop's own first failure
// would be. A worker reports nothing, prompts for nothing and counts only into its task's
// live count; a pause, a refused password or a stop leaves the work to the loop as if no
// worker had touched it but for the bytes in its ".part", which the loop resumes or overwrites.
//
// A pause or a stop ends every worker's request in flight within a second. A server that turns
// requests away (429, 503, a refused or reset connection) costs no attempt: the task goes back,
// the run keeps one connection fewer from then on, and no worker starts anything before the
// refusal's Retry-After (at most kMaxRetryAfter).
//
// How far ahead workers run is bounded twice: kFetchAheadFiles files past the one in hand, and
// kFetchAheadBytes of work taken up by workers and not yet claimed by the loop.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.hpp"
#include "base/error.hpp"
#include "engine/client.hpp"
#include "engine/outcome.hpp"
#include "engine/plan.hpp"
#include "engine/progress.hpp"
#include "engine/transfer.hpp"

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
// How often a waiting loop shows a worker's bytes, and how soon a pause reaches the workers.
inline constexpr auto kFetchAheadPoll = std::chrono::milliseconds(100);
// After refusals lowered the connections, one more is tried once none came for this long, and
// each try the server refuses too doubles the wait up to kMaxProbeAfter: a limit lowered by a
// passing refusal (the server's count of a request just ended, another client's burst) comes
// back, and a fixed limit costs a few refusals a run.
inline constexpr std::chrono::milliseconds kProbeAfter{1000};
inline constexpr std::chrono::milliseconds kMaxProbeAfter{32000};

class FetchAhead final : public ConnectionPool {
 public:
  // plan, pause and clock must outlive this object. server is the workers' way to the download
  // server (one that never prompts). Nothing starts before start().
  FetchAhead(const RunPlan& plan, ServerClient server, Pauser* pause, Clock& clock);
  // Stops the workers (requests in flight end within a second) and waits for them.
  ~FetchAhead() override;
  FetchAhead(const FetchAhead&) = delete;
  FetchAhead& operator=(const FetchAhead&) = delete;

  // Starts up to connections workers; an error when the system cannot start a thread (those
  // already started are stopped again by the destructor).
  Error start(int connections);

  // Claims plan file i, a whole file, for the loop, waiting while a worker is on it and showing
  // the worker's bytes in p meanwhile. Claims come in increasing order of i. On success p
  // counts the whole object; otherwise the worker's bytes are taken back out of p.
  Outcome claimWhole(std::size_t i, Progress& p);
  // Claims piece k of plan file i, in the same way; claims of a file's pieces come in
  // increasing order of k, and no claim of an earlier file follows. For a server piece, success
  // means the chunk was written to its place in the ".part" and matched its digest as it
  // streamed; for a delta piece, that the delta came whole, its bytes moved into *delta
  // (required then).
  Outcome claimPiece(std::size_t i, std::size_t k, Progress& p, std::string* delta = nullptr);

  // A refusal met by the loop: one connection fewer, when there is one to give up.
  bool giveUpConnection() override;

 private:
  enum class State { Waiting, Busy, Done, Claimed };
  // One piece of work: a whole small file, or one server or delta piece of a chunked file.
  enum class Kind { Whole, Chunk, Delta };
  struct Task {
    std::size_t file = 0;
    std::size_t piece = 0;  // index in the file plan's pieces; 0 for a whole file
    Kind kind = Kind::Whole;
    std::int64_t size = 0;  // the bytes it fetches
  };
  void work();
  void watchPause();
  // Whether a worker may take up the next task now; under mu_.
  bool mayStart() const;
  // Waits for task t and hands it to the loop, with its delta when it fetched one; takes and
  // releases mu_.
  Outcome take(std::size_t t, Progress& p, std::string* delta);
  // Fetches task t; a delta's bytes go to *delta.
  Error fetch(const Task& t, std::atomic<std::int64_t>& live, ObjectFetcher& from,
              std::string* delta);
  // After a refusal: one connection fewer and a wait before the next start; under mu_.
  void backOff(std::chrono::milliseconds wait);
  // One connection fewer for a refusal; under mu_.
  void lowerLimit();
  // One connection more when refusals lowered the limit and none came for probeAfter_; under mu_.
  void probe();

  // Constant after construction.
  const RunPlan& plan_;
  ServerClient server_;
  Pauser* pause_;
  Clock& clock_;
  std::vector<Task> tasks_;             // in install order
  std::vector<std::size_t> firstTask_;  // plan file i's tasks are [firstTask_[i], firstTask_[i+1])
  // Per task: its bytes so far, written by the worker on it and read by the waiting loop.
  std::unique_ptr<std::atomic<std::int64_t>[]> live_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;     // guarded by mu_
  bool refused_ = false;  // guarded by mu_; the server refused the password: no more fetching
  // guarded by mu_; the next task a worker considers (a first whole file is the loop's at once)
  std::size_t next_ = 0;
  std::size_t claimed_ = 0;  // guarded by mu_; the file in the loop's hand
  // guarded by mu_; bytes of the tasks workers took up that the loop has not claimed
  std::int64_t ahead_ = 0;
  int limit_ = 0;        // guarded by mu_; workers allowed in requests at once
  int started_ = 0;      // guarded by mu_; workers started: the limit's ceiling
  Nanos lastChange_{0};  // guarded by mu_; when a refusal or a probe last moved limit_
  std::chrono::milliseconds probeAfter_ = kProbeAfter;  // guarded by mu_
  bool probing_ = false;          // guarded by mu_; a probe raised the limit since the last refusal
  int busy_ = 0;                  // guarded by mu_; workers in requests now
  Nanos quietUntil_{0};           // guarded by mu_; no worker starts a request before
  std::vector<State> state_;      // guarded by mu_; per task
  std::vector<Outcome> outcome_;  // guarded by mu_; per task
  // guarded by mu_; per task, a fetched delta until the loop takes it (the worker fills it
  // outside the lock while the task is Busy, which no one else touches)
  std::vector<std::string> deltas_;

  // Ends the workers' requests in flight: set on a stop, and while the pause switch is on.
  std::atomic<bool> cancel_ = false;
  std::atomic<bool> stopping_ = false;  // the watcher's own stop

  std::vector<std::thread> workers_;
  std::thread watcher_;  // mirrors the pause switch into cancel_
};

}  // namespace mk

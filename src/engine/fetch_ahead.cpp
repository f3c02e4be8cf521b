#include "engine/fetch_ahead.hpp"

#include <algorithm>
#include <system_error>

#include "platform/file.hpp"

namespace mk {

namespace {

using Steady = std::chrono::steady_clock;

Nanos steadyNow() { return Steady::now().time_since_epoch(); }

}  // namespace

FetchAhead::FetchAhead(const RunPlan& plan, ServerClient server, Pauser* pause, Clock& clock)
    : plan_(plan), server_(server), pause_(pause), clock_(clock) {
  for (std::size_t i = 0; i < plan_.files.size(); ++i) {
    firstTask_.push_back(tasks_.size());
    const FilePlan& f = plan_.files[i];
    if (!f.chunked()) {
      if (f.file->size <= kFetchAheadMaxSize) tasks_.push_back({i, 0, Kind::Whole, f.file->size});
      continue;
    }
    for (std::size_t k = 0; k < f.pieces.size(); ++k) {
      const Piece& piece = f.pieces[k];
      if (piece.source == Source::Server) {
        tasks_.push_back({i, k, Kind::Chunk, f.file->chunks[piece.chunk].size});
      } else if (piece.source == Source::Delta && piece.delta != nullptr) {
        tasks_.push_back({i, k, Kind::Delta, piece.delta->size});
      }
    }
  }
  firstTask_.push_back(tasks_.size());
  state_.assign(tasks_.size(), State::Waiting);
  outcome_.assign(tasks_.size(), Outcome::notTried());
  deltas_.resize(tasks_.size());
  live_ = std::make_unique<std::atomic<std::int64_t>[]>(tasks_.size());
  // The first whole file is the loop's at once; a worker would only make it wait.
  if (!tasks_.empty() && tasks_[0].file == 0 && tasks_[0].kind == Kind::Whole) next_ = 1;
}

FetchAhead::~FetchAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
    cancel_ = true;
  }
  cv_.notify_all();
  if (watcher_.joinable()) watcher_.join();
  for (std::thread& t : workers_) t.join();
}

Error FetchAhead::start(int connections) {
  const auto wanted = static_cast<std::size_t>(std::max(connections, 0));
  const std::size_t count = std::min(wanted, tasks_.size() - std::min(tasks_.size(), next_));
  if (count == 0) return {};
  {
    std::lock_guard lock(mu_);
    limit_ = static_cast<int>(count);
    started_ = limit_;
  }
  // std::thread reports a thread the system would not start by throwing; it ends the run.
  try {
    if (pause_ != nullptr) watcher_ = std::thread([this] { watchPause(); });
    for (std::size_t i = 0; i < count; ++i) workers_.emplace_back([this] { work(); });
  } catch (const std::system_error& e) {
    return Error::system("could not start a download thread", e.code());
  }
  return {};
}

void FetchAhead::watchPause() {
  std::unique_lock lock(mu_);
  while (!stop_) {
    // The switch has a lock of its own, never taken while holding mu_.
    lock.unlock();
    bool on = paused(pause_);
    lock.lock();
    if (stop_) break;
    if (cancel_.exchange(on) && !on) cv_.notify_all();  // resumed: workers may start again
    cv_.wait_for(lock, kFetchAheadPoll, [&] { return stop_; });
  }
}

bool FetchAhead::mayStart() const {
  if (next_ >= tasks_.size() || busy_ >= limit_ || cancel_.load()) return false;
  if (steadyNow() < quietUntil_) return false;
  const Task& t = tasks_[next_];
  return t.file < claimed_ + kFetchAheadFiles &&
         (ahead_ == 0 || ahead_ + t.size <= kFetchAheadBytes);
}

void FetchAhead::backOff(std::chrono::milliseconds wait) {
  lowerLimit();
  quietUntil_ = std::max(quietUntil_, steadyNow() + wait);
}

void FetchAhead::lowerLimit() {
  limit_ = std::max(0, std::min(limit_, busy_) - 1);
  if (probing_) probeAfter_ = std::min(probeAfter_ * 2, kMaxProbeAfter);
  probing_ = false;
  lastChange_ = steadyNow();
}

void FetchAhead::probe() {
  if (limit_ >= started_ || steadyNow() - lastChange_ < probeAfter_) return;
  ++limit_;
  probing_ = true;
  lastChange_ = steadyNow();
}

bool FetchAhead::giveUpConnection() {
  std::lock_guard lock(mu_);
  // While workers are still in requests the server counts them too: the refusal is ours.
  if (limit_ == 0 && busy_ == 0) return false;
  // The loop's own request is one of the open ones: the workers make room for it.
  lowerLimit();
  return true;
}

Outcome FetchAhead::claimWhole(std::size_t i, Progress& p) {
  std::size_t t = 0;
  {
    std::lock_guard lock(mu_);
    claimed_ = i;
    if (next_ < firstTask_[i]) next_ = firstTask_[i];
    cv_.notify_all();  // the window moved on
    t = firstTask_[i];
    if (t == firstTask_[i + 1] || tasks_[t].kind != Kind::Whole) return Outcome::notTried();
  }
  return take(t, p, nullptr);
}

Outcome FetchAhead::claimPiece(std::size_t i, std::size_t k, Progress& p, std::string* delta) {
  std::size_t t = 0;
  {
    std::lock_guard lock(mu_);
    if (claimed_ < i) {
      claimed_ = i;
      cv_.notify_all();  // the window moved on
    }
    auto first = tasks_.begin() + static_cast<std::ptrdiff_t>(firstTask_[i]);
    auto last = tasks_.begin() + static_cast<std::ptrdiff_t>(firstTask_[i + 1]);
    auto it =
        std::lower_bound(first, last, k, [](const Task& x, std::size_t v) { return x.piece < v; });
    if (it == last || it->piece != k || it->kind == Kind::Whole) return Outcome::notTried();
    if (it->kind == Kind::Delta && delta == nullptr) return Outcome::notTried();
    t = static_cast<std::size_t>(it - tasks_.begin());
  }
  return take(t, p, delta);
}

Outcome FetchAhead::take(std::size_t t, Progress& p, std::string* delta) {
  std::unique_lock lock(mu_);
  if (next_ <= t) next_ = t + 1;
  std::int64_t shown = 0;
  while (state_[t] == State::Busy) {
    cv_.wait_for(lock, kFetchAheadPoll, [&] { return state_[t] != State::Busy; });
    // The worker's bytes show while the loop waits for them; the progress is the loop's own,
    // and its sink takes locks of its own, so mu_ is let go meanwhile.
    std::int64_t now = live_[t].load(std::memory_order_relaxed);
    if (now != shown && state_[t] == State::Busy) {
      lock.unlock();
      p.add(now - shown);
      shown = now;
      lock.lock();
    }
  }
  State was = state_[t];
  state_[t] = State::Claimed;
  Outcome out = Outcome::notTried();
  if (was == State::Done) {
    ahead_ -= tasks_[t].size;
    out = std::move(outcome_[t]);
    if (out.ok() && delta != nullptr) *delta = std::move(deltas_[t]);
    deltas_[t] = std::string();
    cv_.notify_all();  // room for more
  }
  const std::int64_t size = tasks_[t].size;
  lock.unlock();
  if (out.ok()) {
    p.add(size - shown);
  } else {
    p.takeBack(shown);
  }
  return out;
}

void FetchAhead::work() {
  ServerClient server = server_;
  ObjectFetcher from(server, &cancel_);
  std::unique_lock lock(mu_);
  for (;;) {
    for (;;) {
      probe();
      if (stop_ || refused_ || mayStart()) break;
      cv_.wait_for(lock, kFetchAheadPoll);
    }
    if (stop_ || refused_) return;
    std::size_t t = next_++;
    if (state_[t] != State::Waiting) continue;
    state_[t] = State::Busy;
    ahead_ += tasks_[t].size;
    ++busy_;
    live_[t].store(0, std::memory_order_relaxed);
    lock.unlock();
    Error err = fetch(tasks_[t], live_[t], from, &deltas_[t]);
    lock.lock();
    const bool busy = isBusy(err);
    if (busy) backOff(from.retryAfter());  // counts this worker among the busy ones
    --busy_;
    // A pause, a stop, a refused password or a busy server is no attempt: the loop fetches,
    // prompts and counts as it would have.
    if (busy || is(err, kErrPaused) || is(err, kErrWrongPassword)) {
      state_[t] = State::Waiting;
      ahead_ -= tasks_[t].size;
      live_[t].store(0, std::memory_order_relaxed);
      // The workers take it up again later, unless the loop gets there first.
      next_ = std::min(next_, t);
      // The password is the loop's to ask for; more requests would only be refused too.
      if (is(err, kErrWrongPassword)) refused_ = true;
      // The switch went on before the watcher saw it: no worker starts again until it is off.
      if (is(err, kErrPaused)) cancel_ = true;
    } else {
      state_[t] = State::Done;
      outcome_[t] = err ? Outcome::failed(std::move(err)) : Outcome::succeeded();
    }
    cv_.notify_all();
  }
}

Error FetchAhead::fetch(const Task& t, std::atomic<std::int64_t>& live, ObjectFetcher& from,
                        std::string* delta) {
  const FilePlan& f = plan_.files[t.file];
  if (Error e = makeDirs(f.target.parent_path())) return e;
  // A progress of its own with no sink: the loop counts these bytes when it takes them up.
  Progress own(nullptr, pause_, t.size, clock_);
  own.mirrorInto(&live);
  if (t.kind == Kind::Whole) {
    // The loop hashes what a worker wrote when it takes the file up; this digest is not kept.
    PartDigest unused;
    return fetchTo(from, ObjectRef{f.file->sha256, f.file->size}, f.part, unused, own);
  }
  const Piece& piece = f.pieces[t.piece];
  if (t.kind == Kind::Delta) {
    const std::string name =
        manifest::deltaObjectName(f.file->chunks[piece.chunk].sha256, piece.delta->base);
    auto got = fetchDelta(from, name, piece.delta->size, own);
    if (!got) return got.error();
    *delta = std::move(*got);
    return {};
  }
  // Other workers and the loop write other chunks of the same ".part" through their own handles.
  auto out = File::open(f.part, File::Mode::Update);
  if (!out) return out.error();
  // Far past the end of a new file, the bytes between need not be written first.
  (void)out->makeSparse();  // only saves work; a file system without it writes the zeros
  Error err = fetchChunkAt(from, f.file->chunks[piece.chunk], *out, piece.offset, own);
  Error closeErr = out->close();
  return err ? err : closeErr;
}

}  // namespace mk

#include "engine/fetch_ahead.hpp"

#include <algorithm>

#include "engine/chunked.hpp"
#include "engine/download.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

// How often an idle worker looks at the pause switch again while it is on.
constexpr auto kPausePoll = std::chrono::milliseconds(100);

}  // namespace

FetchAhead::FetchAhead(Settings& settings, http::Client& http, std::filesystem::path game,
                       std::vector<const manifest::File*> files, Pauser* pause, Clock& clock,
                       int connections, const std::vector<std::vector<std::size_t>>& serverChunks)
    // No sink: a worker never prompts and never saves the settings.
    : server_(settings, http, nullptr),
      game_(std::move(game)),
      files_(std::move(files)),
      pause_(pause),
      clock_(clock) {
  for (std::size_t i = 0; i < files_.size(); ++i) {
    firstTask_.push_back(tasks_.size());
    const manifest::File& f = *files_[i];
    if (f.chunks.empty()) {
      if (f.size <= kFetchAheadMaxSize) tasks_.push_back({i, 0, true, 0, f.size});
      continue;
    }
    if (i >= serverChunks.size()) continue;
    std::int64_t offset = 0;
    std::size_t c = 0;
    for (std::size_t want : serverChunks[i]) {
      for (; c < want && c < f.chunks.size(); ++c) offset += f.chunks[c].size;
      if (c >= f.chunks.size()) break;
      tasks_.push_back({i, c, false, offset, f.chunks[c].size});
    }
  }
  firstTask_.push_back(tasks_.size());
  state_.assign(tasks_.size(), State::Waiting);
  outcome_.resize(tasks_.size());
  // The first whole file is the loop's at once; a worker would only make it wait.
  if (!tasks_.empty() && tasks_[0].file == 0 && tasks_[0].whole) next_ = 1;
  if (tasks_.empty()) return;
  for (int i = 0; i < connections && static_cast<std::size_t>(i) < tasks_.size(); ++i) {
    workers_.emplace_back([this] { work(); });
  }
}

FetchAhead::~FetchAhead() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  cancel_ = true;
  cv_.notify_all();
  for (std::thread& t : workers_) t.join();
}

std::optional<Error> FetchAhead::claim(std::size_t i) {
  std::unique_lock lock(mu_);
  claimed_ = i;
  if (next_ < firstTask_[i]) next_ = firstTask_[i];
  cv_.notify_all();  // the window moved on
  std::size_t t = firstTask_[i];
  if (t == firstTask_[i + 1] || !tasks_[t].whole) return std::nullopt;
  return take(t, lock);
}

std::optional<Error> FetchAhead::claimChunk(std::size_t i, std::size_t c) {
  std::unique_lock lock(mu_);
  auto first = tasks_.begin() + static_cast<std::ptrdiff_t>(firstTask_[i]);
  auto last = tasks_.begin() + static_cast<std::ptrdiff_t>(firstTask_[i + 1]);
  auto it =
      std::lower_bound(first, last, c, [](const Task& t, std::size_t v) { return t.chunk < v; });
  if (it == last || it->chunk != c || it->whole) return std::nullopt;
  return take(static_cast<std::size_t>(it - tasks_.begin()), lock);
}

std::optional<Error> FetchAhead::take(std::size_t t, std::unique_lock<std::mutex>& lock) {
  if (next_ <= t) next_ = t + 1;
  cv_.wait(lock, [&] { return state_[t] != State::Busy; });
  State was = state_[t];
  state_[t] = State::Claimed;
  if (was != State::Done) return std::nullopt;
  ahead_ -= tasks_[t].size;
  cv_.notify_all();  // room for more
  return std::move(outcome_[t]);
}

bool FetchAhead::withinReach() const {
  if (next_ >= tasks_.size()) return false;
  const Task& t = tasks_[next_];
  return t.file < claimed_ + kFetchAheadFiles &&
         (ahead_ == 0 || ahead_ + t.size <= kFetchAheadBytes);
}

void FetchAhead::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return stop_ || refused_ || withinReach(); });
    if (stop_ || refused_) return;
    if (paused(pause_)) {
      // Nothing new starts while paused; the loop's hold is what waits for the resume.
      cv_.wait_for(lock, kPausePoll, [&] { return stop_; });
      continue;
    }
    std::size_t t = next_++;
    if (state_[t] != State::Waiting) continue;
    state_[t] = State::Busy;
    ahead_ += tasks_[t].size;
    lock.unlock();
    Error err = fetch(tasks_[t]);
    lock.lock();
    // A pause, a stop or a refused password is no attempt: the loop fetches, prompts and
    // counts as it would have.
    if (is(err, kErrPaused) || is(err, kErrWrongPassword)) {
      state_[t] = State::Waiting;
      ahead_ -= tasks_[t].size;
      // After a pause the workers take it up again, unless the loop got there first.
      next_ = std::min(next_, t);
      // The password is the loop's to ask for; more requests would only be refused too.
      if (is(err, kErrWrongPassword)) refused_ = true;
    } else {
      state_[t] = State::Done;
      outcome_[t] = std::move(err);
    }
    cv_.notify_all();
  }
}

Error FetchAhead::fetch(const Task& t) {
  const manifest::File& f = *files_[t.file];
  std::filesystem::path target = joinManifestPath(game_, f.path);
  if (Error e = makeDirs(target.parent_path())) return e;
  // A progress of its own with no sink: the loop counts these bytes when it takes them up.
  Progress own(nullptr, pause_, t.size, clock_);
  if (t.whole) {
    // The loop hashes what a worker wrote when it takes the file up; this digest is not kept.
    PartDigest unused;
    return fetchTo(server_, f.path, f.size, f.sha256, partPath(target), unused, own, &cancel_);
  }
  // Other workers and the loop write other chunks of the same ".part" through their own handles.
  auto out = File::open(partPath(target), File::Mode::Update);
  if (!out) return out.error();
  Error err = fetchChunkAt(server_, f.chunks[t.chunk], *out, t.offset, own, &cancel_);
  Error closeErr = out->close();
  return err ? err : closeErr;
}

}  // namespace mk

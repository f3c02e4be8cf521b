#include "engine/fetch_ahead.hpp"

#include "engine/download.hpp"
#include "platform/file.hpp"

namespace mk {

namespace {

// How often an idle worker looks at the pause switch again while it is on.
constexpr auto kPausePoll = std::chrono::milliseconds(100);

}  // namespace

FetchAhead::FetchAhead(Settings& settings, http::Client& http, std::filesystem::path game,
                       std::vector<const manifest::File*> files, Pauser* pause, Clock& clock,
                       int connections)
    // No sink: a worker never prompts and never saves the settings.
    : server_(settings, http, nullptr),
      game_(std::move(game)),
      files_(std::move(files)),
      pause_(pause),
      clock_(clock),
      state_(files_.size(), State::Waiting),
      outcome_(files_.size()) {
  for (int i = 0; i < connections && static_cast<std::size_t>(i) < files_.size(); ++i) {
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

bool FetchAhead::eligible(std::size_t i) const {
  const manifest::File& f = *files_[i];
  return f.chunks.empty() && f.size <= kFetchAheadMaxSize;
}

std::optional<Error> FetchAhead::claim(std::size_t i) {
  std::unique_lock lock(mu_);
  claimed_ = i;
  if (next_ <= i) next_ = i + 1;
  cv_.notify_all();  // the window moved on
  cv_.wait(lock, [&] { return state_[i] != State::Busy; });
  State was = state_[i];
  state_[i] = State::Claimed;
  if (was != State::Done) return std::nullopt;
  return std::move(outcome_[i]);
}

void FetchAhead::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] {
      return stop_ || refused_ || (next_ < files_.size() && next_ < claimed_ + kFetchAheadFiles);
    });
    if (stop_ || refused_) return;
    if (paused(pause_)) {
      // Nothing new starts while paused; the loop's hold is what waits for the resume.
      cv_.wait_for(lock, kPausePoll, [&] { return stop_; });
      continue;
    }
    std::size_t i = next_++;
    if (!eligible(i) || state_[i] != State::Waiting) continue;
    state_[i] = State::Busy;
    lock.unlock();
    Error err = fetch(i);
    lock.lock();
    // A pause, a stop or a refused password is no attempt: the loop fetches, prompts and
    // counts as it would have.
    if (is(err, kErrPaused) || is(err, kErrWrongPassword)) {
      state_[i] = State::Waiting;
      // The password is the loop's to ask for; more requests would only be refused too.
      if (is(err, kErrWrongPassword)) refused_ = true;
    } else {
      state_[i] = State::Done;
      outcome_[i] = std::move(err);
    }
    cv_.notify_all();
  }
}

Error FetchAhead::fetch(std::size_t i) {
  const manifest::File& f = *files_[i];
  std::filesystem::path target = joinManifestPath(game_, f.path);
  if (Error e = makeDirs(target.parent_path())) return e;
  // A progress of its own with no sink: the loop counts these bytes when it takes the file up.
  Progress own(nullptr, pause_, f.size, clock_);
  // The loop hashes what a worker wrote when it takes the file up; this digest is not kept.
  PartDigest unused;
  return fetchTo(server_, f.path, f.size, f.sha256, partPath(target), unused, own, &cancel_);
}

}  // namespace mk

#include "manifest/block_pipeline.hpp"

#include <algorithm>
#include <system_error>

namespace mk::manifest {

BlockPipeline::BlockPipeline(std::vector<Consumer> consumers, std::size_t blocks)
    : consumers_(std::move(consumers)),
      blocks_(std::clamp<std::size_t>(blocks, 2, kMaxBlocks)),
      consumed_(consumers_.size(), 0) {}

BlockPipeline::~BlockPipeline() { stop(); }

void BlockPipeline::stop() {
  if (workers_.empty()) return;
  {
    std::lock_guard lk(mu_);
    cancelled_ = true;
  }
  cv_.notify_all();
  for (auto& t : workers_) t.join();
  workers_.clear();
}

void BlockPipeline::startWorkers() {
  started_ = true;
  try {
    for (std::size_t c = 0; c < consumers_.size(); ++c) {
      workers_.emplace_back([this, c] { work(c); });
    }
  } catch (const std::system_error&) {
    // No thread to be had: the workers that did start stop after their current block and
    // the rest of the stream is consumed on the caller's thread.
    stop();
    started_ = false;
    noThreads_ = true;
  }
}

void BlockPipeline::work(std::size_t c) {
  std::unique_lock lk(mu_);
  for (;;) {
    cv_.wait(lk, [&] { return cancelled_ || closed_ || consumed_[c] < published_; });
    if (cancelled_ || consumed_[c] == published_) return;
    const Slot& s = slots_[consumed_[c] % blocks_];
    lk.unlock();
    consumers_[c](Block{{s.data.get(), s.size}, s.cuts});
    lk.lock();
    ++consumed_[c];
    cv_.notify_all();
  }
}

std::span<std::uint8_t> BlockPipeline::acquire() {
  if (!started_ && !noThreads_ && published_ > 0) {
    // The stream is longer than one block: from here on digests run beside the reading.
    startWorkers();
  }
  Slot& s = slots_[published_ % blocks_];
  if (started_) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] {
      return *std::min_element(consumed_.begin(), consumed_.end()) + blocks_ > published_;
    });
  }
  if (!s.data) s.data = std::make_unique_for_overwrite<std::uint8_t[]>(kBlockSize);
  return {s.data.get(), kBlockSize};
}

std::vector<std::size_t>& BlockPipeline::cuts() { return slots_[published_ % blocks_].cuts; }

void BlockPipeline::publish(std::size_t size) {
  slots_[published_ % blocks_].size = size;
  if (started_) {
    {
      std::lock_guard lk(mu_);
      ++published_;
    }
    cv_.notify_all();
    return;
  }
  ++published_;
  // Before the workers start (or when none could) only the first block is held back, so a
  // short stream needs no thread at all.
  if (published_ > 1) finish();
}

void BlockPipeline::finish() {
  if (started_) {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
    started_ = false;
    return;
  }
  for (std::size_t c = 0; c < consumers_.size(); ++c) {
    for (; consumed_[c] < published_; ++consumed_[c]) {
      const Slot& s = slots_[consumed_[c] % blocks_];
      consumers_[c](Block{{s.data.get(), s.size}, s.cuts});
    }
  }
}

}  // namespace mk::manifest

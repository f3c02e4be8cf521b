// A bounded hand-over of stream blocks from the caller's thread to digest workers, so that
// reading and cutting overlap with SHA-256. Internal to the chunker and HashFile.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <thread>
#include <vector>

namespace mk::manifest {

class BlockPipeline {
 public:
  static constexpr std::size_t kBlockSize = 1 << 20;  // one read buffer's worth
  static constexpr std::size_t kMaxBlocks = 8;        // memory is at most blocks * kBlockSize

  struct Block {
    std::span<const std::uint8_t> bytes;
    // End offsets (exclusive, ascending) in bytes of the chunks that end inside this block.
    std::span<const std::size_t> cuts;
  };
  // Sees every published block once, in order. Each consumer runs on a thread of its own once
  // the stream outgrows one block; a stream of one block is consumed on the caller's thread.
  using Consumer = std::function<void(const Block&)>;

  // blocks (2 to kMaxBlocks): how far the producer may run ahead of the slowest consumer.
  explicit BlockPipeline(std::vector<Consumer> consumers, std::size_t blocks = 4);
  // Stops the workers without waiting for the blocks still queued.
  ~BlockPipeline();
  BlockPipeline(const BlockPipeline&) = delete;
  BlockPipeline& operator=(const BlockPipeline&) = delete;

  // Producer side, one thread only. acquire waits for a free block and returns its buffer;
  // the buffer belongs to the producer until publish hands its first size bytes on.
  std::span<std::uint8_t> acquire();
  std::vector<std::size_t>& cuts();
  void publish(std::size_t size);
  // Waits until every consumer has seen every published block. Afterwards the consumers'
  // state may be read on the calling thread.
  void finish();

 private:
  struct Slot {
    std::unique_ptr<std::uint8_t[]> data;
    std::size_t size = 0;
    std::vector<std::size_t> cuts;
  };

  void startWorkers();
  void work(std::size_t consumer);
  void stop();

  std::vector<Consumer> consumers_;
  const std::size_t blocks_;
  Slot slots_[kMaxBlocks];

  std::mutex mu_;
  std::condition_variable cv_;
  // Guarded by mu_ once the workers run.
  std::uint64_t published_ = 0;
  std::vector<std::uint64_t> consumed_;  // per consumer
  bool closed_ = false;                  // no more blocks: finish workers after the last one
  bool cancelled_ = false;               // abandon queued blocks

  std::vector<std::thread> workers_;
  bool started_ = false;
  bool noThreads_ = false;  // thread creation failed: consume on the caller's thread
};

}  // namespace mk::manifest

// A process starter for tests: records every command and answers with scripted results.
#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "platform/process.hpp"

namespace mk::test {

class FakeProcesses final : public ProcessStarter {
 public:
  Error startError;           // what start() answers
  Result<int> runResult = 0;  // what run() answers
  // What the program does while it runs, before start() or run() answers; may be empty.
  std::function<void(const ProcessCommand&)> whileRunning;

  Error start(const ProcessCommand& cmd) override {
    {
      std::lock_guard lock(mu_);
      started_.push_back(cmd);
    }
    if (whileRunning) whileRunning(cmd);
    return startError;
  }
  Result<int> run(const ProcessCommand& cmd) override {
    {
      std::lock_guard lock(mu_);
      ran_.push_back(cmd);
    }
    if (whileRunning) whileRunning(cmd);
    return runResult;
  }

  std::vector<ProcessCommand> started() const {
    std::lock_guard lock(mu_);
    return started_;
  }
  std::vector<ProcessCommand> ran() const {
    std::lock_guard lock(mu_);
    return ran_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<ProcessCommand> started_, ran_;
};

}  // namespace mk::test

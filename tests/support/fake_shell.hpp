// A window shell without a window: records what the front end asks of it, and runs what other
// threads queue when the test says so, on the test's thread, as the UI thread would.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "window/shell.hpp"

namespace mk::test {

class FakeShell final : public Shell {
 public:
  void setFixedSize(int, int) override {}
  void bind(const std::string& name, HostFunction fn) override {
    bound.push_back(name);
    bindings_[name] = std::move(fn);
  }
  void loadHtml(const std::string&) override {}
  void run() override {}
  void dispatch(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    queued_.push_back(std::move(fn));
  }
  void evaluate(const std::string& script) override { evaluated.push_back(script); }
  void terminate() override { ++terminated; }
  void minimize() override { ++minimized; }
  void present() override { ++presented; }
  void* nativeHandle() const override { return nullptr; }

  // Runs everything queued so far; answers how many functions ran.
  int runQueued() {
    int ran = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lock(mu_);
        if (queued_.empty()) return ran;
        fn = std::move(queued_.front());
        queued_.pop_front();
      }
      fn();
      ++ran;
    }
  }

  // Runs everything queued so far, the last queued first, as two threads that queue at once may
  // see it happen.
  void runQueuedNewestFirst() {
    std::deque<std::function<void()>> fns;
    {
      std::lock_guard lock(mu_);
      fns.swap(queued_);
    }
    for (auto it = fns.rbegin(); it != fns.rend(); ++it) (*it)();
  }

  // Calls a bound function as the page would, with the JSON of its arguments.
  Result<std::string> call(const std::string& name, std::string_view argsJson) {
    return bindings_.at(name)(argsJson);
  }

  std::vector<std::string> bound;  // names in the order they were bound
  std::vector<std::string> evaluated;
  int terminated = 0;
  int minimized = 0;
  int presented = 0;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> queued_;  // guarded by mu_
  std::map<std::string, HostFunction> bindings_;
};

}  // namespace mk::test

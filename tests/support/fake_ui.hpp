// A sink for engine tests: answers password prompts from a script and records every report.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/ui.hpp"

namespace mk::test {

class FakeUI : public UpdateSink {
 public:
  // Each askPassword takes the next answer; nullopt (or an empty script) cancels.
  std::deque<std::optional<std::string>> answers;

  // Recorded calls.
  std::vector<bool> asked;  // the wrong flag of each askPassword
  std::vector<std::string> statuses, details;
  struct Report {
    std::int64_t got, total, speed;
  };
  std::vector<Report> reports;
  std::vector<std::shared_ptr<const manifest::Manifest>> latests;
  int installs = 0;

  std::pair<std::string, bool> askPassword(bool wrong) override {
    std::lock_guard lock(mu_);
    asked.push_back(wrong);
    if (answers.empty()) return {"", false};
    std::optional<std::string> a = std::move(answers.front());
    answers.pop_front();
    if (!a) return {"", false};
    return {*a, true};
  }
  void detail(std::string_view text) override {
    std::lock_guard lock(mu_);
    details.emplace_back(text);
  }
  void installing() override {
    std::lock_guard lock(mu_);
    ++installs;
  }
  void latest(std::shared_ptr<const manifest::Manifest> m) override {
    std::lock_guard lock(mu_);
    latests.push_back(std::move(m));
  }
  void progress(std::int64_t got, std::int64_t total, std::int64_t speed) override {
    std::lock_guard lock(mu_);
    reports.push_back({got, total, speed});
  }
  void status(std::string_view text) override {
    std::lock_guard lock(mu_);
    statuses.emplace_back(text);
  }

 private:
  std::mutex mu_;
};

}  // namespace mk::test

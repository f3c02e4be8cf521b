// A ui for engine tests: answers password prompts from a script and records every report.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/ui.hpp"

namespace mk::test {

class FakeUI : public ui {
 public:
  // Each AskPassword takes the next answer; nullopt (or an empty script) cancels.
  std::deque<std::optional<std::string>> answers;

  // Recorded calls.
  std::vector<bool> asked;  // the wrong flag of each AskPassword
  std::vector<std::string> statuses, details;
  struct Report {
    std::int64_t got, total, speed;
  };
  std::vector<Report> progress;
  std::vector<std::shared_ptr<const manifest::Manifest>> latest;
  int installing = 0;

  std::pair<std::string, bool> AskPassword(bool wrong) override {
    std::lock_guard lock(mu_);
    asked.push_back(wrong);
    if (answers.empty()) return {"", false};
    std::optional<std::string> a = std::move(answers.front());
    answers.pop_front();
    if (!a) return {"", false};
    return {*a, true};
  }
  void Detail(std::string_view text) override {
    std::lock_guard lock(mu_);
    details.emplace_back(text);
  }
  void Installing() override {
    std::lock_guard lock(mu_);
    ++installing;
  }
  void Latest(std::shared_ptr<const manifest::Manifest> m) override {
    std::lock_guard lock(mu_);
    latest.push_back(std::move(m));
  }
  void Progress(std::int64_t got, std::int64_t total, std::int64_t speed) override {
    std::lock_guard lock(mu_);
    progress.push_back({got, total, speed});
  }
  void Status(std::string_view text) override {
    std::lock_guard lock(mu_);
    statuses.emplace_back(text);
  }

 private:
  std::mutex mu_;
};

}  // namespace mk::test

// The console's implementation of the engine's ui: status lines, a progress line that
// overwrites itself, and the password prompt. Used from the entry's task only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "engine/ui.hpp"
#include "platform/input.hpp"

namespace mk {

using OutputSink = std::function<void(std::string_view)>;

class consoleUI final : public ui {
 public:
  // in is the launcher input reader shared with the context; out receives everything printed.
  consoleUI(std::shared_ptr<LineReader> in, OutputSink out);

  std::pair<std::string, bool> AskPassword(bool wrong) override;
  void Detail(std::string_view text) override;
  void Installing() override {}
  void Latest(std::shared_ptr<const manifest::Manifest>) override {}
  void Progress(std::int64_t got, std::int64_t total, std::int64_t speed) override;
  void Status(std::string_view text) override;

  // Printing that leaves the progress line as it is (the retry messages of the console run).
  void print(std::string_view text) { out_(text); }

 private:
  // Ends an open progress line first, then prints text and a line break.
  void line(std::string_view text);

  std::shared_ptr<LineReader> in_;
  OutputSink out_;
  bool midLine_ = false;
};

std::unique_ptr<consoleUI> newConsoleUI(std::shared_ptr<LineReader> in);

}  // namespace mk

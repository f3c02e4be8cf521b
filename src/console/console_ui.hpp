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

class ConsoleUi final : public UpdateSink {
 public:
  // in is the launcher input reader shared with the context; out receives everything printed.
  // hideTyping: the password is read without echo when standard input is a terminal.
  ConsoleUi(std::shared_ptr<LineReader> in, OutputSink out, bool hideTyping = false);

  std::pair<std::string, bool> askPassword(bool wrong) override;
  void detail(std::string_view text) override;
  void installing() override {}
  void latest(std::shared_ptr<const manifest::Manifest>) override {}
  void progress(std::int64_t got, std::int64_t total, std::int64_t speed) override;
  void status(std::string_view text) override;

  // Printing that leaves the progress line as it is (the retry messages of the console run).
  void print(std::string_view text) { out_(text); }

 private:
  // Ends an open progress line first, then prints text and a line break.
  void line(std::string_view text);

  std::shared_ptr<LineReader> in_;
  OutputSink out_;
  bool hideTyping_;
  bool midLine_ = false;
};

std::unique_ptr<ConsoleUi> newConsoleUI(std::shared_ptr<LineReader> in);

}  // namespace mk

/*
 * Prints the engine's status through an output function. Each status or detail line passes through
 * terminalSafe and ends with a line break. progress rewrites one line in place and sets midLine_,
 * so the next full line first closes it. The password is read through the shared LineReader, with
 * echo off during the read when hideTyping is set.
 */
#include "console/console_ui.hpp"

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/console.hpp"
#include "platform/hidden_input.hpp"

namespace mk {

ConsoleUi::ConsoleUi(std::shared_ptr<LineReader> in, OutputSink out, bool hideTyping)
    : in_(std::move(in)), out_(std::move(out)), hideTyping_(hideTyping) {}

std::unique_ptr<ConsoleUi> newConsoleUI(std::shared_ptr<LineReader> in) {
  return std::make_unique<ConsoleUi>(
      std::move(in), [](std::string_view t) { writeStdout(t); }, true);
}

void ConsoleUi::line(std::string_view text) {
  if (midLine_) {
    out_("\n");
    midLine_ = false;
  }
  // Status and detail lines carry the server's versions and error texts.
  std::string s = terminalSafe(text);
  s += '\n';
  out_(s);
}

void ConsoleUi::status(std::string_view text) { line(text); }

void ConsoleUi::detail(std::string_view text) { line(fmt::format("  {}", text)); }

void ConsoleUi::progress(std::int64_t got, std::int64_t total, std::int64_t speed) {
  double pct = total > 0 ? static_cast<double>(got) * 100.0 / static_cast<double>(total) : 100.0;
  std::string speedText = speed > 0 ? fmt::format(", {}/s", human(speed)) : std::string();
  // \r returns to the line's start, and the trailing spaces cover what a longer earlier line left;
  // with total 0 or less the percentage shows 100.
  out_(fmt::format("\r  {:5.1f}%  {} of {}{}   ", pct, human(got), human(total), speedText));
  midLine_ = true;
}

std::pair<std::string, bool> ConsoleUi::askPassword(bool wrong) {
  if (wrong) line("That password didn't work.");
  line("");
  out_("Download password: ");
  if (!hideTyping_) return in_->readLine();
  std::pair<std::string, bool> answer;
  bool hidden = false;
  {
    // The HiddenInput lives only for the read, so it is destroyed before the line break that
    // stands in for the unechoed Enter.
    HiddenInput typing;
    hidden = typing.active();
    answer = in_->readLine();
  }
  // The Enter that ended the answer was not echoed either.
  if (hidden) out_("\n");
  return answer;
}

}  // namespace mk

/*
 * Holds the parts of process starting that every platform shares: the system ProcessStarter, which
 * forwards to startProcess and runProcess, the stored process arguments, and Windows argument
 * quoting.
 */
#include "platform/process.hpp"

#include <cstdlib>
#include <utility>

namespace mk {

namespace {

class SystemProcesses final : public ProcessStarter {
 public:
  Error start(const ProcessCommand& cmd) override { return startProcess(cmd); }
  Result<int> run(const ProcessCommand& cmd) override { return runProcess(cmd); }
};

std::vector<std::string>& args() {
  static std::vector<std::string> a;
  return a;
}
}  // namespace

ProcessStarter& systemProcesses() {
  static SystemProcesses processes;
  return processes;
}

const std::vector<std::string>& processArgs() { return args(); }

void setProcessArgs(std::vector<std::string> a) { args() = std::move(a); }

std::string quoteWindowsArg(const std::string& arg) {
  // An argument stays unquoted only when it is non-empty and has no space, tab, line break or
  // quote; an empty argument becomes a pair of quotes.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) return arg;
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes before a quote are doubled and the quote is escaped. For example, a\"b comes
      // out as "a\\\"b".
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // Trailing backslashes are doubled so they do not escape the closing quote.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

}  // namespace mk

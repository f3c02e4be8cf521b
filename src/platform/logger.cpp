#include "platform/logger.hpp"

#include <ctime>
#include <mutex>

#include <fmt/format.h>

#include "base/text.hpp"
#include "platform/console.hpp"

namespace mk {

namespace {
std::mutex gMu;
std::function<void(std::string_view)> gSink;  // guarded by g_mu
std::string gPrefix;                          // guarded by g_mu

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  return fmt::format("{:04}/{:02}/{:02} {:02}:{:02}:{:02} ", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
}
}  // namespace

void setLogSink(std::function<void(std::string_view)> sink) {
  std::lock_guard lock(gMu);
  gSink = std::move(sink);
}

void setLogPrefix(std::string prefix) {
  std::lock_guard lock(gMu);
  gPrefix = std::move(prefix);
}

void logLine(std::string_view message) {
  std::lock_guard lock(gMu);
  std::string line = gPrefix + stamp();
  // One message, one line: a line break or escape sequence inside it (server text, say) is
  // shown as its escape.
  if (message.ends_with('\n')) message.remove_suffix(1);
  line += terminalSafe(message);
  line += '\n';
  if (gSink) {
    gSink(line);
  } else {
    writeStderr(line);
  }
}

}  // namespace mk

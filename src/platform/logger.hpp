// The process-wide line logger. Each line is written whole, from any thread:
// "[pid] yyyy/mm/dd hh:mm:ss message" once the log file is set up; before that the lines go to
// the standard error stream with the date and time only.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mk {

// Where whole lines go; the default writes to the standard error stream.
void setLogSink(std::function<void(std::string_view)> sink);
// "[%d] " with the process id from now on.
void setLogPrefix(std::string prefix);

void logLine(std::string_view message);

// Several parts of one message are separated by one space.
template <class... Parts>
void logParts(const Parts&... parts) {
  std::string message;
  ((message += (message.empty() ? "" : " "), message += parts), ...);
  logLine(message);
}

}  // namespace mk

/*
 * Standard streams on POSIX are the plain descriptors 0, 1 and 2, so there is no console to set
 * up. Writes loop until every byte is out, and the one input reader retries reads that a signal
 * interrupts.
 */
#include <unistd.h>

#include <cerrno>

#include "platform/console.hpp"

namespace mk {

namespace {

void writeAll(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

class StdinReader final : public Reader {
 public:
  std::size_t read(std::span<std::uint8_t> buf, Error& err) override {
    for (;;) {
      ssize_t n = ::read(0, buf.data(), buf.size());
      // Zero means end of input; a failed read also returns zero, with err set to tell the two
      // apart.
      if (n >= 0) return static_cast<std::size_t>(n);
      if (errno == EINTR) continue;
      err = posixError("read standard input", errno, false);
      return 0;
    }
  }
};

}  // namespace

// A terminal is already there on Linux.
void openConsole() {}

bool inputIsInteractive() { return ::isatty(0) == 1; }

void writeStdout(std::string_view text) { writeAll(1, text); }
void writeStderr(std::string_view text) { writeAll(2, text); }

Reader& standardInput() {
  static StdinReader reader;
  return reader;
}

}  // namespace mk

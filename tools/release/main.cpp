// morvane-release: the publisher's tool that turns a game build into a download folder.
#include <cstdlib>
#include <iostream>

#include "release/commands.hpp"
#include "release/terminal.hpp"

int main(int argc, char** argv) {
  // Arguments are first converted to UTF-8 text. Environment lookups go through the callback,
  // which returns nullopt for an unset name.
  std::vector<std::string> args = mk::release::utf8Args(argc, argv);
  mk::release::Console io{std::cout, std::cerr, mk::release::stderrIsTerminal(),
                          [](const char* name) -> std::optional<std::string> {
                            const char* v = std::getenv(name);
                            return v ? std::optional<std::string>(v) : std::nullopt;
                          },
                          mk::systemClock()};
  int code = mk::release::runCommand(args, io);
  // Standard output is flushed explicitly before the exit code is returned.
  std::cout.flush();
  return code;
}

// Writes the launcher page exactly as the window loads it, so the browser tests drive the real
// assembly: page_dump OUTPUT_FILE
#include <cstdio>

#include "platform/file.hpp"
#include "window/page.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: page_dump OUTPUT_FILE\n");
    return 2;
  }
  if (const mk::Error err = mk::writeFile(argv[1], mk::page())) {
    std::fprintf(stderr, "page_dump: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

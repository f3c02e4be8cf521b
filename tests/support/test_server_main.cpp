// The download test server as a program of its own, for the Windows tests under Wine and for the
// benchmarks: it listens on 127.0.0.1 (the port given, or any), prints
// "listening on 127.0.0.1:<port>" and serves until it is stopped with SIGINT or SIGTERM. Tests
// set it up through /_control/.
//
//   test_server [PORT] [--root DIR] [--delay-ms N] [--limit-open N]
//
// --root serves the files below DIR; --delay-ms makes every answer wait N ms before its headers,
// a server a round trip away; --limit-open answers at most N requests at once and 503 to one
// more, as a server with a per-client limit does.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "support/server_core.hpp"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads start, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int port = 0;
  const char* root = nullptr;
  long delayMs = 0;
  long limitOpen = 0;
  for (int i = 1; i < argc; ++i) {
    bool hasValue = i + 1 < argc;
    if (std::strcmp(argv[i], "--root") == 0 && hasValue) {
      root = argv[++i];
    } else if (std::strcmp(argv[i], "--delay-ms") == 0 && hasValue) {
      char* end = nullptr;
      delayMs = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || delayMs < 0 || delayMs > 60000) {
        std::fprintf(stderr, "test_server: --delay-ms takes 0 to 60000\n");
        return 2;
      }
    } else if (std::strcmp(argv[i], "--limit-open") == 0 && hasValue) {
      char* end = nullptr;
      limitOpen = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || limitOpen < 0 || limitOpen > 1000) {
        std::fprintf(stderr, "test_server: --limit-open takes 0 to 1000\n");
        return 2;
      }
    } else if (i == 1 && argv[i][0] != '-') {
      port = std::atoi(argv[i]);
    } else {
      std::fprintf(stderr,
                   "usage: test_server [PORT] [--root DIR] [--delay-ms N] [--limit-open N]\n");
      return 2;
    }
  }
  mk::test::ServerCore server(true, port);
  if (server.port() <= 0) {
    std::fprintf(stderr, "test_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  if (root != nullptr) server.serveFolder(root);
  server.setStartDelay(std::chrono::milliseconds(delayMs));
  server.limitOpen(static_cast<int>(limitOpen));
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

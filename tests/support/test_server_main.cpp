// The download test server as a program of its own, for the Windows tests under Wine: it listens
// on 127.0.0.1 (the port given, or any), prints "listening on 127.0.0.1:<port>" and serves until
// it is stopped with SIGINT or SIGTERM. Tests set it up through /_control/.
#include <csignal>
#include <cstdio>
#include <cstdlib>

#include "support/server_core.hpp"

int main(int argc, char** argv) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  // Blocked before the server's threads start, so only sigwait below sees them.
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  int port = argc > 1 ? std::atoi(argv[1]) : 0;
  mk::test::ServerCore server(true, port);
  if (server.port() <= 0) {
    std::fprintf(stderr, "test_server: cannot listen on 127.0.0.1:%d\n", port);
    return 1;
  }
  std::printf("listening on 127.0.0.1:%d\n", server.port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  return 0;
}

// cpp-httplib listens with a queue of 5 connections. A launcher or a client that opens its
// connections at once overflows it, and the system retries each dropped connection only a
// second later. The socket the server binds is noted so its queue can be deepened after the bind.
#pragma once

#include <httplib.h>

namespace mk::release {

class ListenQueue {
 public:
  // Sets the server's socket options: the library's own, and the socket noted.
  explicit ListenQueue(httplib::Server& server) {
    server.set_socket_options([this](socket_t sock) {
      httplib::default_socket_options(sock);
      socket_ = sock;
    });
  }
  ListenQueue(const ListenQueue&) = delete;
  ListenQueue& operator=(const ListenQueue&) = delete;

  // After a successful bind: as deep a queue as the system allows. Listening again on a
  // listening socket only changes its queue.
  void deepen() const {
    if (socket_ != INVALID_SOCKET) (void)::listen(socket_, SOMAXCONN);
  }

 private:
  socket_t socket_ = INVALID_SOCKET;
};

}  // namespace mk::release

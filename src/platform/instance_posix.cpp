#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/file.hpp"
#include "platform/instance.hpp"

namespace mk {

namespace {

// The lock is an abstract UNIX socket named after the folder and the user; the holder listens
// on it and a later launcher sends "show" through it.
std::mutex gMu;
int gListener = -1;             // guarded by gMu; the held lock
std::string gHeldName;          // guarded by gMu; the name gListener holds
std::string gLastName;          // guarded by gMu; the name of the last folder asked for
std::function<void()> gOnShow;  // guarded by gMu; what a "show" request runs

socklen_t makeAddress(const std::string& name, sockaddr_un& addr) {
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::string full = name + "-" + std::to_string(::getuid());
  std::size_t n = std::min(full.size(), sizeof(addr.sun_path) - 1);
  std::memcpy(addr.sun_path + 1, full.data(), n);  // leading NUL: the abstract namespace
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + n);
}

void closeListener() {  // gMu held
  if (gListener < 0) return;
  // Ends the accept of its serve thread.
  ::shutdown(gListener, SHUT_RDWR);
  ::close(gListener);
  gListener = -1;
  gHeldName.clear();
}

void serve(int fd) {
  for (;;) {
    int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) {
      if (errno == EINTR) continue;
      return;  // the lock was released
    }
    char buf[16] = {};
    ssize_t n = ::read(c, buf, sizeof buf - 1);
    ::close(c);
    if (n < 4 || std::strncmp(buf, "show", 4) != 0) continue;
    std::function<void()> onShow;
    {
      std::lock_guard lock(gMu);
      onShow = gOnShow;
    }
    if (onShow) onShow();
  }
}

}  // namespace

Error holdInstance(const std::filesystem::path& folder, std::function<void()> onShow) {
  std::string name = instanceName(folder);
  {
    std::lock_guard lock(gMu);
    gLastName = name;
    if (onShow) gOnShow = std::move(onShow);
    if (gListener >= 0 && gHeldName == name) return {};
    closeListener();
  }
  sockaddr_un addr{};
  socklen_t len = makeAddress(name, addr);
  for (int attempt = 0; attempt < 15; ++attempt) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return {};
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0 && ::listen(fd, 4) == 0) {
      {
        std::lock_guard lock(gMu);
        gListener = fd;
        gHeldName = name;
      }
      std::thread(serve, fd).detach();
      return {};
    }
    int err = errno;
    ::close(fd);
    if (err != EADDRINUSE) return {};
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return Error::make(std::string(kAnotherLauncher));
}

bool instanceHeld(const std::filesystem::path& folder) {
  sockaddr_un addr{};
  socklen_t len = makeAddress(instanceName(folder), addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // The holder listens; its serve loop takes an empty message as no request.
  const bool held = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0;
  ::close(fd);
  return held;
}

void showOtherLauncher() {
  std::string name;
  {
    std::lock_guard lock(gMu);
    name = gLastName;
  }
  if (name.empty()) return;
  sockaddr_un addr{};
  socklen_t len = makeAddress(name, addr);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), len) == 0) {
    ssize_t ignored = ::write(fd, "show", 4);
    (void)ignored;
  }
  ::close(fd);
}

void releaseInstance() {
  std::lock_guard lock(gMu);
  closeListener();
}

Result<ParentProcess> openParentProcess() {
  pid_t ppid = ::getppid();
  if (ppid <= 1) return fail(Error::make("no parent process"));
  std::error_code ec;
  auto image = std::filesystem::read_symlink("/proc/" + std::to_string(ppid) + "/exe", ec);
  if (ec) return fail(Error::system("query parent process: " + ec.message(), ec));
  return ParentProcess{image, [ppid] { ::kill(ppid, SIGTERM); }};
}

}  // namespace mk

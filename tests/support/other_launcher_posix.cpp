#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/instance.hpp"
#include "support/other_launcher.hpp"

namespace mk::test {

// A forked child takes the lock as a launcher would and keeps it until it is killed.
struct OtherLauncher::Impl {
  pid_t pid = -1;
  bool holds = false;
};

OtherLauncher::OtherLauncher(const std::filesystem::path& folder) : impl_(new Impl) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  impl_->pid = ::fork();
  if (impl_->pid == 0) {
    ::close(fds[0]);
    const char held = holdInstance(folder).ok() ? 1 : 0;
    ssize_t ignored = ::write(fds[1], &held, 1);
    (void)ignored;
    for (;;) ::pause();
  }
  ::close(fds[1]);
  char held = 0;
  impl_->holds = impl_->pid > 0 && ::read(fds[0], &held, 1) == 1 && held == 1;
  ::close(fds[0]);
}

OtherLauncher::~OtherLauncher() {
  if (impl_->pid <= 0) return;
  ::kill(impl_->pid, SIGKILL);
  int status = 0;
  ::waitpid(impl_->pid, &status, 0);
}

bool OtherLauncher::holds() const { return impl_->holds; }

}  // namespace mk::test

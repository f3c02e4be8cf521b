#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <string>

#include "platform/file.hpp"
#include "window/processes.hpp"

namespace mk {

namespace {

// The kernel keeps a process's name in at most this many bytes.
constexpr std::size_t kCommLength = 15;

std::string lastElement(std::string_view path) {
  auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

ProcessEntry entryFor(int pid) {
  const std::string dir = "/proc/" + std::to_string(pid);
  ProcessEntry e;
  e.pid = pid;
  std::string link(4096, '\0');
  errno = 0;
  ssize_t n = ::readlink((dir + "/exe").c_str(), link.data(), link.size());
  if (n > 0 && static_cast<std::size_t>(n) < link.size()) {
    link.resize(static_cast<std::size_t>(n));
    e.access = ProcessEntry::Access::Image;
    e.image = link;
    e.name = lastElement(link);
    return e;
  }
  // Another user's process hides its exe link; a kernel thread or a zombie has none.
  e.access = errno == EACCES || errno == EPERM ? ProcessEntry::Access::Denied
                                               : ProcessEntry::Access::NoImage;
  if (auto cmdline = readFile(dir + "/cmdline", 4096); cmdline && !cmdline->empty()) {
    e.name = lastElement(std::string_view(cmdline->c_str()));
  } else if (auto comm = readFile(dir + "/comm", 64)) {
    std::string name = *comm;
    if (!name.empty() && name.back() == '\n') name.pop_back();
    // A name of the full length may have been cut: it could begin any longer name.
    if (name.size() < kCommLength) e.name = name;
  }
  return e;
}

}  // namespace

bool anyProcess(const std::function<bool(const ProcessEntry&)>& visit) {
  std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), ::closedir);
  if (!proc) return false;
  while (dirent* d = ::readdir(proc.get())) {
    char* end = nullptr;
    long pid = std::strtol(d->d_name, &end, 10);
    if (end == d->d_name || *end != '\0' || pid <= 0) continue;
    if (visit(entryFor(static_cast<int>(pid)))) return true;
  }
  return false;
}

}  // namespace mk

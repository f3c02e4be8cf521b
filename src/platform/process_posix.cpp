/*
 * Starts programs on POSIX with posix_spawn. spawn builds argv with the program path as its first
 * entry, can point the child's standard streams at /dev/null in a new session, and can set its
 * working folder. startProcess hands the pid to a detached thread that waits for the child and
 * then runs onExit. runProcess waits in place and turns the status into an exit code.
 */
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/file.hpp"
#include "platform/process.hpp"

extern char** environ;

namespace mk {

namespace {

Result<pid_t> spawn(const ProcessCommand& cmd) {
  std::string program = cmd.program.string();
  std::vector<std::string> argvText;
  argvText.push_back(program);
  argvText.insert(argvText.end(), cmd.args.begin(), cmd.args.end());
  std::vector<char*> argv;
  for (auto& a : argvText) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (cmd.detachStdio) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The change of folder happens in the child only; this process keeps its own folder.
  if (!cmd.workDir.empty()) posix_spawn_file_actions_addchdir_np(&actions, cmd.workDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A new session detaches the child from our controlling terminal, so terminal signals sent to
  // the launcher's group do not reach it.
  if (cmd.detachStdio) posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  pid_t pid = 0;
  // posix_spawn uses the path as given, with no PATH search, and returns an error number rather
  // than setting errno.
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(posixError("start " + pathText(cmd.program), rc, true));
  return pid;
}

}  // namespace

Error startProcess(const ProcessCommand& cmd) { return startProcess(cmd, nullptr); }

Error startProcess(const ProcessCommand& cmd, std::function<void()> onExit) {
  auto pid = spawn(cmd);
  if (!pid) return pid.error();
  // Nobody else waits for the child; a thread reaps it so it leaves no zombie behind.
  std::thread([p = *pid, onExit = std::move(onExit)] {
    int status = 0;
    // Retries only on EINTR; any other error ends the wait, and onExit still runs.
    while (::waitpid(p, &status, 0) < 0 && errno == EINTR) {
    }
    if (onExit) onExit();
  }).detach();
  return {};
}

int currentProcessId() { return static_cast<int>(::getpid()); }

std::vector<std::string> systemArgs(int argc, char** argv) {
  // Skips the program name; an argc of 0 gives an empty list.
  return {argv + (argc > 0 ? 1 : 0), argv + argc};
}

Result<int> runProcess(const ProcessCommand& cmd) {
  auto pid = spawn(cmd);
  if (!pid) return fail(pid.error());
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(posixError("wait " + pathText(cmd.program), errno, false));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child ended by a signal gives 128 plus the signal number, as a shell reports it: SIGKILL (9)
  // gives 137.
  return 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

}  // namespace mk

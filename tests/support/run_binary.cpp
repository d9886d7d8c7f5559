// posix_spawn, not system(): arguments reach the program byte for byte (no
// shell quoting), and argv[0] can be anything a user might type.

#include "tests/support/run_binary.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace orvane::test {

namespace {

// Closes its descriptor on every path out of runBinary.
struct Fd {
  int Value = -1;
  ~Fd() { reset(); }
  void reset() {
    if (Value >= 0)
      ::close(Value);
    Value = -1;
  }
};

RunResult startFailure(const char *what, int error) {
  RunResult r;
  r.ExitStatus = 127;
  r.Err = std::string(what) + ": " + std::strerror(error);
  return r;
}

} // namespace

RunResult runBinary(const std::string &program, const std::vector<std::string> &argv,
                    const std::string &workDir, int timeoutSeconds) {
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0)
    return startFailure("pipe2", errno);
  Fd outRead{outPipe[0]}, outWrite{outPipe[1]};
  if (::pipe2(errPipe, O_CLOEXEC) != 0)
    return startFailure("pipe2", errno);
  Fd errRead{errPipe[0]}, errWrite{errPipe[1]};

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so only 0, 1 and 2 reach the child.
  ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, outWrite.Value, STDOUT_FILENO);
  ::posix_spawn_file_actions_adddup2(&actions, errWrite.Value, STDERR_FILENO);
  ::posix_spawn_file_actions_addchdir_np(&actions, workDir.c_str());

  std::vector<char *> args;
  for (const std::string &a : argv)
    args.push_back(const_cast<char *>(a.c_str()));
  args.push_back(nullptr);
  // As a user's shell starts it: no signal blocked, and the stop signals
  // at their default action, whatever the test runner left them at (a
  // background job's shell ignores SIGINT).
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t none, stops;
  sigemptyset(&none);
  sigemptyset(&stops);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&stops, sig);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setsigdefault(&attr, &stops);
  ::posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int spawnError = ::posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (spawnError != 0)
    return startFailure("posix_spawn", spawnError);
  // Without this the pipes never reach end of file: we would hold a writer.
  outWrite.reset();
  errWrite.reset();

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
  pollfd fds[2] = {{outRead.Value, POLLIN, 0}, {errRead.Value, POLLIN, 0}};
  std::string *sinks[2] = {&r.Out, &r.Err};
  int open = 2;
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 && !r.TimedOut) {
      ::kill(pid, SIGKILL); // its pipes close as it dies, ending the loop
      r.TimedOut = true;
    }
    int n = ::poll(fds, 2, r.TimedOut ? -1 : static_cast<int>(left.count()));
    if (n < 0 && errno != EINTR) {
      ::kill(pid, SIGKILL); // cannot watch it any more; do not wait forever
      break;
    }
    for (int i = 0; i < 2 && n > 0; i++) {
      if (fds[i].fd < 0 || fds[i].revents == 0)
        continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        fds[i].fd = -1; // poll ignores negative descriptors
        open--;
      }
    }
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) {
    r.ExitStatus = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    r.Signal = WTERMSIG(status);
  }
  return r;
}

} // namespace orvane::test

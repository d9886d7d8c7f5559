#pragma once
// Runs a program the way a user's shell would, without a shell: given argv
// (argv[0] included, as the program will see it), a working directory, and
// standard input from /dev/null; collects standard output, standard error
// and the exit status.

#include <string>
#include <vector>

namespace orvane::test {

struct RunResult {
  int ExitStatus = -1;   // the status passed to exit(), or -1 when killed by a signal
  int Signal = 0;        // the signal that ended the program, or 0
  bool TimedOut = false; // the program outran the time limit and was killed
  std::string Out;
  std::string Err;
};

// Starts `program` (a path; PATH is not searched) with `argv` in `workDir`
// and waits for it. A program still running after `timeoutSeconds` is killed
// with SIGKILL, so a hang fails a test instead of stalling the suite. The
// child inherits the environment and the caller's namespaces. Failing to
// start the program is reported as ExitStatus 127 with the reason in Err.
RunResult runBinary(const std::string &program, const std::vector<std::string> &argv,
                    const std::string &workDir, int timeoutSeconds = 60);

} // namespace orvane::test

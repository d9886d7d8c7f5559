// The run as the orvane binary makes it, but saving both lists during the
// run every SAVE_EVERY_MS milliseconds (0: at every batch's end) instead of
// every minute, so the tests of those saves take seconds.
//
// Usage: run_saving_often SAVE_EVERY_MS INPUT NX VALID RESOLVERS TIMEOUT WORKERS BATCH

#include <csignal>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "common/config.h"
#include "common/output.h"
#include "run/pipeline.h"

int main(int argc, char **argv) {
  using namespace orvane;
  if (argc != 9) {
    writeAll(STDERR_FILENO, "usage: run_saving_often SAVE_EVERY_MS INPUT NX VALID RESOLVERS "
                            "TIMEOUT WORKERS BATCH\n");
    return 64;
  }
  ::signal(SIGPIPE, SIG_IGN);
  Config config;
  config.SaveEveryNs = std::stoll(argv[1]) * 1'000'000;
  std::string input = argv[2];
  config.OutputFP = argv[3];
  config.OutputValid = argv[4];
  config.Resolvers = {argv[5]};
  config.Timeout = std::stoll(argv[6]);
  config.Workers = std::stoll(argv[7]);
  config.BatchSize = std::stoll(argv[8]);
  return runChecks(input, config);
}

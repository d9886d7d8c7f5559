// Entry: options -> Config -> the run (run/pipeline.h).

#include <csignal>
#include <new>
#include <span>
#include <string>
#include <string_view>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

#include "cli/flags.h"
#include "common/config.h"
#include "common/output.h"
#include "run/pipeline.h"

namespace {

using namespace orvane;

// Two large public resolvers that do not filter: a filtering resolver says
// NXDOMAIN for the names it blocks, and users cleaning block lists would see
// live blocked names filed as non-existent.
constexpr const char *kDefaultResolvers = "1.1.1.1,8.8.8.8";

// Up to Workers sockets are open at once; the soft limit is often 1024.
void raiseOpenFileLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_max == 0)
    return;
  rlim_t want = lim.rlim_max - 1;
  if (lim.rlim_cur < want) {
    lim.rlim_cur = want;
    ::setrlimit(RLIMIT_NOFILE, &lim); // best effort: a failure leaves fewer sockets
  }
}

std::vector<std::string> splitResolvers(std::string_view text) {
  std::vector<std::string> out;
  for (;;) {
    std::size_t comma = text.find(',');
    out.emplace_back(text.substr(0, comma));
    if (comma == std::string_view::npos)
      return out;
    text.remove_prefix(comma + 1);
  }
}

int runCommand(int argc, char **argv) {
  raiseOpenFileLimit();
  // A reader that goes away (`orvane ... | head`) must not end the run
  // before the lists are written: the console lines are lost, the run is not.
  ::signal(SIGPIPE, SIG_IGN);

  FlagSet flags(argc > 0 ? argv[0] : "orvane");
  std::string *input = flags.addString("input", "", "Input domain list file (one per line)");
  std::string *outputFP =
      flags.addString("output-fp", "false-positives.txt", "Output false-positives file");
  std::string *outputValid =
      flags.addString("output-valid", "valid-domains.txt", "Output valid domains file");
  std::string *resolvers =
      flags.addString("resolvers", kDefaultResolvers, "Comma-separated DNS resolvers");
  std::int64_t *workers = flags.addInt("workers", 1000, "Concurrent DNS workers");
  std::int64_t *timeout = flags.addInt("timeout", 3, "DNS query timeout in seconds");
  std::int64_t *batch = flags.addInt("batch", 50000, "Batch size for processing");
  double *rateLimit = flags.addFloat("rate-limit", 0.7, "Rate limit threshold (0-1)");

  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  ParseResult parsed = flags.parse(args);
  if (parsed.Status == ParseStatus::Help) {
    writeAll(STDERR_FILENO, flags.helpHeading() + flags.defaultsListing());
    return 0;
  }
  // A run needs at least one slot and one name per batch to make progress.
  if (parsed.Status == ParseStatus::Ok) {
    for (auto [name, value] : {std::pair{"workers", *workers}, std::pair{"batch", *batch}}) {
      if (value < 1) {
        parsed.Status = ParseStatus::Error;
        parsed.Message = "invalid value " + quote(std::to_string(value)) + " for flag -" + name +
                         ": must be at least 1";
        break;
      }
    }
  }
  if (parsed.Status == ParseStatus::Error) {
    writeAll(STDERR_FILENO, parsed.Message + "\n" + flags.helpHeading() + flags.defaultsListing());
    return 2;
  }
  if (input->empty()) {
    writeAll(STDERR_FILENO,
             "Usage: orvane --input <domains.txt> [options]\n" + flags.defaultsListing());
    return 1;
  }

  Config config;
  config.Resolvers = splitResolvers(*resolvers);
  config.Timeout = *timeout;
  config.Workers = *workers;
  config.BatchSize = *batch;
  config.OutputFP = *outputFP;
  config.OutputValid = *outputValid;
  config.RateLimitThr = *rateLimit;
  return runChecks(*input, config, {parsed.Rest, parsed.EndedAtDoubleDash});
}

} // namespace

int main(int argc, char **argv) {
  // The run says what ran out, and what that left on disk; this catches
  // the rest (the options), which come before anything is read.
  try {
    return runCommand(argc, argv);
  } catch (const std::bad_alloc &) {
    static constexpr std::string_view kLine =
        "error: out of memory while starting the run; nothing was checked or written\n";
    writeAll(STDERR_FILENO, kLine);
    return 2;
  }
}

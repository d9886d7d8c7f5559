#pragma once
// The run configuration: built once by the driver from the options, then
// only read by the domain check and the batch run.

#include <cstdint>
#include <string>
#include <vector>

namespace orvane {

struct Config {
  // Resolver entries without port, in the order typed; each is asked at
  // entry + ":53". Entries may be empty or carry blanks: nothing is trimmed.
  std::vector<std::string> Resolvers;
  // Whole seconds per DNS attempt (0 means 2 s, negative fails at once).
  std::int64_t Timeout = 3;
  // Most checks in flight at once within a batch.
  std::int64_t Workers = 1000;
  // Names dispatched per batch.
  std::int64_t BatchSize = 50000;
  std::string OutputFP = "false-positives.txt";
  std::string OutputValid = "valid-domains.txt";
  // Error-share threshold (a fraction) of the rate-limit watch.
  double RateLimitThr = 0.7;
  // Not an option: how long the run goes between saves of both lists at a
  // batch's end, in nanoseconds. Tests shorten it; 0 saves at every batch's
  // end whatever the saves cost.
  std::int64_t SaveEveryNs = 60'000'000'000;
};

} // namespace orvane

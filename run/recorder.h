#pragma once
// The run's record of its checks as they end: the counters, the verdicts by
// queue index, the progress lines, the rate-limit watch, and the notes and
// warnings about what the resolvers' replies show.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "resolve/engine.h"
#include "resolve/wire.h"
#include "run/found.h"

namespace orvane {

class StatusLine;
class StopSignals;

// Seconds since `start` (monotonicNs), whole seconds plus the remainder,
// so a long run keeps its nanoseconds.
double secondsSince(std::int64_t start);
// `count` a second over `seconds`; 0 for no time at all.
double perSecond(std::int64_t count, double seconds);

// A resolver entry as a note names it: as typed, or by its place when
// there is nothing to show.
std::string resolverLabel(const Config &config, std::size_t i);

// The engine pool makes its calls one at a time, whichever thread's engine
// has the result, so no locks are needed here and each count is seen
// exactly once. Prints the progress line at every 50000 results and the
// watch line once, on standard output, and its notes and warnings on
// standard error, as they come: the run is still going when they matter.
class Recorder : public ResultSink {
public:
  // `found` has one entry per name of `queue`; `start` is the run's start.
  Recorder(const Config &config, std::int64_t start, std::span<const std::string_view> queue,
           std::vector<Found> &found, const StopSignals &stop)
      : config_(config), queueLength_(static_cast<std::int64_t>(found.size())), start_(start),
        queue_(queue), found_(found), stop_(stop) {}

  void record(std::uint32_t index, Verdict verdict, bool unanswered) override;
  bool keepDispatching() override { return !stopping; }
  void nxdomainSigns(std::uint32_t resolver, std::uint32_t index, NxdomainSigns signs) override;
  void recursionAvailable(std::uint32_t resolver) override;
  void droppedQueries(std::uint32_t resolver, double repliesPerSecond, std::size_t window,
                      std::size_t ceiling) override;

  // NXDOMAIN answers of `resolver` that bore a filter's sign.
  std::uint64_t filteredBy(std::size_t resolver) const {
    return resolver < filter_.size() ? filter_[resolver].filtered : 0;
  }
  std::int64_t total() const { return nxdomain + valid + errors; }

  std::int64_t nxdomain = 0, valid = 0, errors = 0;
  std::int64_t silent = 0; // errors that no resolver answered, or that one refused
  // Names no query can be built for: how many, the first in queue order, why.
  std::uint64_t unsendable = 0;
  std::uint32_t firstUnsendable = 0;
  WireError unsendableWhy = WireError::None;
  bool stopping = false;        // the watch fired
  std::uint32_t batchStart = 0; // queue index of the running batch's first name
  StatusLine *status = nullptr; // while the batches run

private:
  struct FilterWatch {
    bool recursionSeen = false; // some reply of it had RA set
    bool warned = false;
    std::uint64_t filtered = 0;
    std::uint64_t pending = 0; // RA-clear NXDOMAIN answers before any RA set
    std::uint32_t firstPending = 0;
  };

  FilterWatch &watchOf(std::uint32_t resolver) {
    if (resolver >= filter_.size())
      filter_.resize(resolver + 1);
    return filter_[resolver];
  }

  enum class Sign { RecursionClear, ForeignSoa, LocalData };

  void flagFiltered(std::uint32_t resolver, std::uint32_t index, Sign sign);

  const Config &config_;
  std::vector<FilterWatch> filter_; // by resolver
  std::int64_t queueLength_;
  std::int64_t start_;
  std::span<const std::string_view> queue_;
  std::vector<Found> &found_; // by queue index
  const StopSignals &stop_;
};

} // namespace orvane

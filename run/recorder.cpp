// The record of the checks as they end, and the lines it prints as the run
// goes.

#include "run/recorder.h"

#include <unistd.h>

#include "common/clock.h"
#include "common/output.h"
#include "common/printable.h"
#include "run/status_line.h"
#include "run/stop_signals.h"

namespace orvane {
namespace {

constexpr std::int64_t kProgressEvery = 50000;
constexpr std::int64_t kWatchFrom = 500;
constexpr std::int64_t kWatchEvery = 100;

} // namespace

double secondsSince(std::int64_t start) {
  std::int64_t d = monotonicNs() - start;
  return static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
}

double perSecond(std::int64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

std::string resolverLabel(const Config &config, std::size_t i) {
  const std::string &entry = config.Resolvers[i];
  return entry.empty() ? format("entry %zu (empty)", i + 1) : entry;
}

// `index` counts from the start of the batch.
void Recorder::record(std::uint32_t index, Verdict verdict, bool unanswered) {
  index += batchStart;
  switch (verdict) {
  case Verdict::Nxdomain:
    found_[index] = Found::Nxdomain;
    nxdomain++;
    break;
  case Verdict::Valid:
    found_[index] = Found::Valid;
    valid++;
    break;
  case Verdict::Error:
    errors++;
    break;
  }
  // The watch looks for resolvers that drop or refuse us: a name that a
  // resolver answered with an error of its own (SERVFAIL, no answer
  // record) is still an "error" and checked again next run, but says
  // nothing about the rate, and such names sorted first in the queue
  // would otherwise stop every later run before the rest is checked.
  // A name that cannot be put in a query was never asked, so it says
  // nothing of a limit either; sorted first (a leading dot), such names
  // would stop every run before the names after them were asked.
  if (unanswered && verdict == Verdict::Error) {
    if (WireError why = queryNameError(queue_[index]); why != WireError::None) {
      if (unsendable++ == 0 || index < firstUnsendable) {
        firstUnsendable = index;
        unsendableWhy = why;
      }
      unanswered = false;
    }
  }
  if (unanswered)
    silent++;
  std::int64_t total = nxdomain + valid + errors;
  if (status != nullptr)
    status->done(total);
  if (total % kProgressEvery == 0) {
    double elapsed = secondsSince(start_);
    writeAll(STDOUT_FILENO,
             format("Progress: %lld/%lld checked, rate=%.0f/s, elapsed=%.0fs\n",
                    static_cast<long long>(total), static_cast<long long>(queueLength_),
                    perSecond(total, elapsed), elapsed));
  }
  // The error share over every result so far, looked at every 100 results
  // from 500 on. Once it has fired the run is stopping: say it once. A
  // run stopped from outside has nothing to learn from it, and the checks
  // a second signal drops would count as silent.
  if (!stopping && !stop_.requested() && total >= kWatchFrom && total % kWatchEvery == 0) {
    double share = static_cast<double>(silent) / static_cast<double>(total);
    if (share > config_.RateLimitThr) {
      writeAll(STDOUT_FILENO,
               format("Rate limit detected (%.0f%% errors), stopping early\n", share * 100));
      stopping = true;
    }
  }
}

// A filtering resolver answers NXDOMAIN for the names it blocks, and a
// run against it would file live names as non-existent: the worst
// verdict this tool can give, and a silent one. An RA clear is a sign
// only where the resolver sets RA on other replies: one before any RA set
// waits for the first.
void Recorder::nxdomainSigns(std::uint32_t resolver, std::uint32_t index, NxdomainSigns signs) {
  FilterWatch &w = watchOf(resolver);
  index += batchStart;
  if (signs.SoaOutsideName)
    return flagFiltered(resolver, index, Sign::ForeignSoa);
  if (signs.LocalData)
    return flagFiltered(resolver, index, Sign::LocalData);
  if (w.recursionSeen)
    return flagFiltered(resolver, index, Sign::RecursionClear);
  if (w.pending++ == 0)
    w.firstPending = index;
}

void Recorder::recursionAvailable(std::uint32_t resolver) {
  FilterWatch &w = watchOf(resolver);
  w.recursionSeen = true;
  if (w.pending == 0)
    return;
  w.filtered += w.pending - 1;
  w.pending = 0;
  flagFiltered(resolver, w.firstPending, Sign::RecursionClear);
}

void Recorder::droppedQueries(std::uint32_t resolver, double repliesPerSecond, std::size_t window,
                              std::size_t ceiling) {
  // A rate read from the run's first part of a second (what came before a
  // ban) would say "about 166 a second" of a limit of 1,500: no figure then.
  if (repliesPerSecond < 1)
    writeAll(STDERR_FILENO, format("note: resolver %s dropped queries; %zu of %zu checks may now "
                                   "be in flight to it\n",
                                   resolverLabel(config_, resolver).c_str(), window, ceiling));
  else
    writeAll(STDERR_FILENO,
             format("note: resolver %s dropped queries: it seems to allow about %.0f a second; "
                    "%zu of %zu checks may now be in flight to it\n",
                    resolverLabel(config_, resolver).c_str(), repliesPerSecond, window, ceiling));
}

void Recorder::flagFiltered(std::uint32_t resolver, std::uint32_t index, Sign sign) {
  FilterWatch &w = watchOf(resolver);
  w.filtered++;
  if (w.warned)
    return;
  w.warned = true;
  const char *how =
      sign == Sign::ForeignSoa ? "with the SOA of a zone that is neither the name's nor above it"
      : sign == Sign::LocalData
          ? "with AA (authoritative answer) set: from its own data, not from the name's zone"
          : "with RA (recursion available) clear, which it sets on its other replies";
  writeAll(STDERR_FILENO,
           format("warning: resolver %s answered NXDOMAIN for %s %s: it may filter names, "
                  "answering NXDOMAIN for those it blocks, so its NXDOMAIN verdicts may be "
                  "live names; choose a resolver that does not filter. The verdicts stand; the "
                  "note at the end counts such answers\n",
                  resolverLabel(config_, resolver).c_str(),
                  printableQuote(queue_[index], 60).c_str(), how));
}

} // namespace orvane

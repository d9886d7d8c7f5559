// The report lines of a run: the summary at its end, the notes on the
// resolvers, and the lines that say how a run ended early.

#include "run/report.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unistd.h>

#include "common/output.h"
#include "common/printable.h"
#include "run/stop_signals.h"

namespace orvane {
namespace {

// After a run that had errors or cut a window: per resolver, where its
// window ended and why its attempts gave no verdict, so that the user sees
// why names ended in "error" and what the next run can expect.
void reportResolvers(const Config &config, const std::vector<ResolverReport> &reports,
                     const Recorder &recorder) {
  // A cut is reason enough to report, even when each name still got its verdict on a later
  // attempt.
  bool cut = std::any_of(reports.begin(), reports.end(),
                         [](const ResolverReport &r) { return r.Cuts > 0; });
  bool filtered = false;
  // The recorder's own table may be shorter than `reports`, since it grows only when a resolver
  // shows a sign; filteredBy gives 0 past its end.
  for (std::size_t i = 0; i < reports.size(); i++)
    filtered = filtered || recorder.filteredBy(i) > 0;
  if (recorder.errors == 0 && !cut && !filtered)
    return;
  // The second bound protects resolverLabel, which indexes the configured resolvers unchecked.
  // With no reports, as when nothing was queued, no line is printed.
  for (std::size_t i = 0; i < reports.size() && i < config.Resolvers.size(); i++) {
    const ResolverReport &r = reports[i];
    std::uint64_t failed =
        r.NoReply + r.Refused + r.ServFail + r.NoAnswer + r.Unreachable + r.Local;
    // Both must be zero: a resolver that was asked but never replied has no replies, yet its
    // failures must show.
    if (r.Replies == 0 && failed == 0)
      continue; // never asked
    auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
    // Floor keeps %.0f from rounding up: a window of 7.6 prints as 7, not 8. The inner format's
    // temporary string lives until this whole statement ends, so its c_str() stays valid for the
    // outer call.
    writeAll(
        STDERR_FILENO,
        format("note: resolver %s: window %.0f of %zu at the end, cut %llu times; attempts "
               "without a verdict: %llu no reply, %llu REFUSED, %llu SERVFAIL, %llu no answer "
               "record, %llu ICMP unreachable, %llu local failures%s\n",
               resolverLabel(config, i).c_str(), std::floor(r.Window), r.Ceiling, n(r.Cuts),
               n(r.NoReply), n(r.Refused), n(r.ServFail), n(r.NoAnswer), n(r.Unreachable),
               n(r.Local),
               recorder.filteredBy(i) == 0
                   ? ""
                   : format("; %llu NXDOMAIN answers that look filtered", n(recorder.filteredBy(i)))
                         .c_str()));
  }
}

} // namespace

// `queue` must be the one the recorder worked on, because firstUnsendable is an index into it. A
// run that checked nothing still gets its "Done" line, with zeros.
void printSummary(const Config &config, const Recorder &recorder, std::int64_t start,
                  std::span<const std::string_view> queue,
                  const std::vector<ResolverReport> &reports) {
  // The clock is read once, so the printed time and rate agree: 1000 checks in 4.0s give 250/s.
  double elapsed = secondsSince(start);
  std::int64_t total = recorder.nxdomain + recorder.valid + recorder.errors;
  writeAll(STDOUT_FILENO,
           format("Done: %lld checked in %.1fs (%.0f/s), nxdomain=%lld valid=%lld errors=%lld\n",
                  static_cast<long long>(total), elapsed, perSecond(total, elapsed),
                  static_cast<long long>(recorder.nxdomain), static_cast<long long>(recorder.valid),
                  static_cast<long long>(recorder.errors)));
  // The guard also protects the lookup below: firstUnsendable starts at 0 and means nothing until
  // a name was counted, and the queue may be empty.
  if (recorder.unsendable > 0)
    writeAll(STDERR_FILENO,
             format("warning: %llu %s cannot be put in a DNS query, the first %s (%s): %s in "
                    "error with nothing sent, on every run; correct or remove %s in the input "
                    "list\n",
                    static_cast<unsigned long long>(recorder.unsendable),
                    recorder.unsendable == 1 ? "name" : "names",
                    printableQuote(queue[recorder.firstUnsendable], 60).c_str(),
                    describe(recorder.unsendableWhy),
                    recorder.unsendable == 1 ? "it ends" : "each ends",
                    recorder.unsendable == 1 ? "it" : "them"));
  reportResolvers(config, reports, recorder);
}

// A second signal decides the wording before `notStarted` is looked at. Dropped checks were
// recorded as errors, so they are not in that number: of 1000 queued with 940 recorded, 60 were
// not started.
std::string stopLine(const StopSignals &stop, std::size_t notStarted) {
  // One buffer for each name, since both names can stand in the same line.
  char a[24], b[24];
  const char *first = stopSignalName(stop.first(), a);
  std::string line;
  if (stop.second() != 0)
    line = format("note: stopped by %s, then by %s: the checks still in flight were dropped "
                  "(counted as errors) and %zu names were not started; the next run checks them\n",
                  first, stopSignalName(stop.second(), b), notStarted);
  else if (notStarted > 0)
    line = format("note: stopped by %s: %zu names were not started; the next run checks them\n",
                  first, notStarted);
  else
    line = format("note: stopped by %s as the run ended; both lists were saved first\n", first);
  return line;
}

void printOutOfMemory(const char *what, const std::string *path, const char *after) {
  char line[8192];
  int n = std::snprintf(line, sizeof line, "error: out of memory while %s%s%s; %s\n", what,
                        path == nullptr || path->empty() ? "" : " ",
                        path == nullptr ? "" : path->c_str(), after);
  // snprintf returns the length the whole line needed, not what it stored: for 9000 the view is
  // held to the 8191 characters in the buffer. A negative result means the formatting failed, and
  // nothing is printed.
  if (n > 0)
    writeAll(STDERR_FILENO,
             std::string_view(line, std::min(static_cast<std::size_t>(n), sizeof line - 1)));
}

} // namespace orvane

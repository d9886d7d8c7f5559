// The batch run: known-list filter, batches on the engine, the report lines,
// merge and save.

#include "run/batch.h"

#include <algorithm>
#include <cmath>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/output.h"
#include "common/printable.h"
#include "common/signals.h"
#include "lists/list_file.h"
#include "resolve/descriptor_room.h"
#include "resolve/engine_pool.h"
#include "resolve/wire.h"
#include "run/port_window.h"
#include "run/stop_signals.h"
#include "run/status_line.h"

namespace orvane {
namespace {

constexpr const char *kNxdomainTitle = "Brimwell DNS False Positives (NXDOMAIN)";
constexpr const char *kValidTitle = "Brimwell DNS Valid Domains (A record confirmed)";
constexpr std::int64_t kProgressEvery = 50000;
constexpr std::int64_t kWatchFrom = 500;
constexpr std::int64_t kWatchEvery = 100;

// Whole seconds plus the remainder, so a long run keeps its nanoseconds.
double secondsSince(std::int64_t start) {
  std::int64_t d = monotonicNs() - start;
  return static_cast<double>(d / 1'000'000'000) + static_cast<double>(d % 1'000'000'000) / 1e9;
}

double rate(std::int64_t count, double seconds) {
  return seconds > 0 ? static_cast<double>(count) / seconds : 0.0;
}

// What the run found for each name of the queue, by queue index: one byte a
// name, allocated before the first check, so recording a verdict never
// needs memory, and the names each list gains come out in queue order,
// which is byte order.
enum class Found : std::uint8_t { Nothing, Nxdomain, Valid };

// A result list as read at the start of the run, and what the run adds.
struct ResultList {
  const std::string &Path;
  const char *Title;
  Found Adds; // the verdict of the names the run adds to it
  DomainSet Names;
  // The file already holds exactly what saving Names and the first Saved
  // of the run's names would write.
  bool Unchanged = false;
  std::size_t Saved = 0; // of the names the run adds, how many the file holds
  std::string FirstLine; // as read, trimmed
};

// Says that memory ran out while the run did `what` (and what that means
// for the lists), naming `path` when there is one; its exit status. Builds
// the line without the heap, which has just failed.
int outOfMemory(const char *what, const std::string &path, const char *after) {
  char line[8192];
  int n = std::snprintf(line, sizeof line, "error: out of memory while %s%s%s; %s\n", what,
                        path.empty() ? "" : " ", path.c_str(), after);
  if (n > 0)
    writeAll(STDERR_FILENO,
             std::string_view(line, std::min(static_cast<std::size_t>(n), sizeof line - 1)));
  return 2;
}

// A result list read short, or not at all, would be rewritten without the
// names it holds: refuse to run rather than lose them. A list that does not
// exist yet is simply empty.
Status loadKnown(ResultList &list) {
  LoadReport report;
  list.Names = loadDomainFile(list.Path, &report); // std::bad_alloc: the caller says so
  list.Unchanged = report.AsWritten && report.Title == list.Title;
  list.FirstLine = std::move(report.FirstLine);
  if (report.ByteOrderMark)
    writeAll(STDERR_FILENO, format("note: %s: the byte order mark (U+FEFF) at its start is not "
                                   "read as part of its first line; the list is saved without "
                                   "it\n",
                                   list.Path.c_str()));
  if (report.Complete || report.Missing)
    return {};
  std::string where =
      report.StopLine == 0
          ? "cannot be read (" + report.Reason + ")"
          : format("reading stopped at line %llu (%s)",
                   static_cast<unsigned long long>(report.StopLine), report.Reason.c_str());
  return Status::failure(format(
      "error: %s: %s; the list would be rewritten without the names %s, so nothing "
      "was checked or written. Repair or move the file, then run again.",
      list.Path.c_str(), where.c_str(), report.StopLine == 0 ? "it holds" : "after that line"));
}

// A result list under the other list's title is the other list: its paths
// were given the wrong way round, and the run would file each list's names
// as the other's verdict. Any other title (a list made by hand, or by
// another tool) is taken as it is.
Status refuseSwappedLists(const ResultList &nxdomain, const ResultList &valid) {
  for (auto [list, other] : {std::pair{&nxdomain, &valid}, std::pair{&valid, &nxdomain}}) {
    if (list->FirstLine != std::string("# ") + other->Title)
      continue;
    bool isNx = list == &nxdomain;
    return Status::failure(format(
        "error: %s: its title is \"%s\", that of the %s list, but it is given as the %s list "
        "(titled \"%s\"); are -output-fp and -output-valid the wrong way round? Nothing was "
        "checked or written",
        list->Path.c_str(), other->Title, isNx ? "valid" : "NXDOMAIN", isNx ? "NXDOMAIN" : "valid",
        list->Title));
  }
  return {};
}

// A resolver entry as a note names it: as typed, or by its place when
// there is nothing to show.
std::string resolverLabel(const Config &config, std::size_t i) {
  const std::string &entry = config.Resolvers[i];
  return entry.empty() ? format("entry %zu (empty)", i + 1) : entry;
}

// The run's counters and new names. The engine pool makes its calls one at
// a time, whichever thread's engine has the result, so no locks are needed
// here and each count is seen exactly once.
class Recorder : public ResultSink {
public:
  Recorder(const Config &config, std::int64_t start, std::span<const std::string_view> queue,
           std::vector<Found> &found, const StopSignals &stop)
      : config_(config), queueLength_(static_cast<std::int64_t>(found.size())), start_(start),
        queue_(queue), found_(found), stop_(stop) {}

  // `index` counts from the start of the batch.
  void record(std::uint32_t index, Verdict verdict, bool unanswered) override {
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
                      rate(total, elapsed), elapsed));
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

  bool keepDispatching() override { return !stopping; }

  // A filtering resolver answers NXDOMAIN for the names it blocks, and a
  // run against it would file live names as non-existent: the worst
  // verdict this tool can give, and a silent one. An RA clear is a sign
  // only where the resolver sets RA on other replies: one before any RA set
  // waits for the first.
  void nxdomainSigns(std::uint32_t resolver, std::uint32_t index, NxdomainSigns signs) override {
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

  void recursionAvailable(std::uint32_t resolver) override {
    FilterWatch &w = watchOf(resolver);
    w.recursionSeen = true;
    if (w.pending == 0)
      return;
    w.filtered += w.pending - 1;
    w.pending = 0;
    flagFiltered(resolver, w.firstPending, Sign::RecursionClear);
  }

  // NXDOMAIN answers of `resolver` that bore a filter's sign.
  std::uint64_t filteredBy(std::size_t resolver) const {
    return resolver < filter_.size() ? filter_[resolver].filtered : 0;
  }

  void firstCut(std::uint32_t resolver, double repliesPerSecond, std::size_t window,
                std::size_t ceiling) override {
    writeAll(STDERR_FILENO,
             format("note: resolver %s dropped queries: it seems to allow about %.0f a second; "
                    "%zu of %zu checks may now be in flight to it\n",
                    resolverLabel(config_, resolver).c_str(), repliesPerSecond, window,
                    ceiling));
  }

  std::int64_t nxdomain = 0, valid = 0, errors = 0;
  std::int64_t silent = 0; // errors that no resolver answered, or that one refused
  // Names no query can be built for: how many, the first in queue order, why.
  std::uint64_t unsendable = 0;
  std::uint32_t firstUnsendable = 0;
  WireError unsendableWhy = WireError::None;
  bool stopping = false;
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

  void flagFiltered(std::uint32_t resolver, std::uint32_t index, Sign sign) {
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

  const Config &config_;
  std::vector<FilterWatch> filter_; // by resolver
  std::int64_t queueLength_;
  std::int64_t start_;
  std::span<const std::string_view> queue_;
  std::vector<Found> &found_; // by queue index
  const StopSignals &stop_;
};

// After a run that had errors or cut a window: per resolver, where its
// window ended and why its attempts gave no verdict, so that the user sees
// why names ended in "error" and what the next run can expect.
void reportResolvers(const Config &config, const std::vector<ResolverReport> &reports,
                     const Recorder &recorder) {
  bool cut = std::any_of(reports.begin(), reports.end(),
                         [](const ResolverReport &r) { return r.Cuts > 0; });
  bool filtered = false;
  for (std::size_t i = 0; i < reports.size(); i++)
    filtered = filtered || recorder.filteredBy(i) > 0;
  if (recorder.errors == 0 && !cut && !filtered)
    return;
  for (std::size_t i = 0; i < reports.size() && i < config.Resolvers.size(); i++) {
    const ResolverReport &r = reports[i];
    std::uint64_t failed = r.NoReply + r.Refused + r.ServFail + r.NoAnswer + r.Unreachable + r.Local;
    if (r.Replies == 0 && failed == 0)
      continue; // never asked
    auto n = [](std::uint64_t v) { return static_cast<unsigned long long>(v); };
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

// Holds off a quit (SIGQUIT) while the lists are saved; the stop signals
// are taken by their watcher and only looked at between saves. A save is
// safe at any instant, but a quit between the two would keep one list's
// new names and drop the other's, and leave a save's new file behind; held,
// it ends the run once both are on disk.
class SignalsHeld {
public:
  SignalsHeld() {
    sigset_t set = runEndingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }

private:
  sigset_t old_;
};

// The names of the queue that got one verdict, in queue order, which is
// byte order; none is in the list they go to, since the filter left out
// every name either list holds.
class FoundNames : public AddedNames {
public:
  FoundNames(std::span<const std::string_view> queue, const std::vector<Found> &found, Found which)
      : queue_(queue), found_(found), which_(which) {
    for (std::size_t i = 0; i < found.size(); i++)
      if (found[i] == which) {
        count_++;
        bytes_ += queue[i].size();
      }
  }
  std::size_t count() const override { return count_; }
  std::uint64_t bytes() const override { return bytes_; }
  std::string_view next() override {
    while (found_[at_] != which_)
      at_++;
    return queue_[at_++];
  }

private:
  std::span<const std::string_view> queue_;
  const std::vector<Found> &found_;
  Found which_;
  std::size_t count_ = 0;
  std::uint64_t bytes_ = 0;
  std::size_t at_ = 0;
};

// Lowers `slots` to what the open-file limit leaves for sockets on `engines`
// engines, saying so once: beyond that, attempts would fail for want of a
// descriptor and count as resolver errors. Fails when no socket fits at all.
Status fitWindowToDescriptors(const Config &config, std::uint64_t engines, std::uint64_t &slots) {
  DescriptorRoom room = measureDescriptorRoom(config.Resolvers, engines);
  if (room.Sockets == 0)
    return Status::failure(format(
        "error: the open-file limit (%llu) leaves no descriptor for a DNS socket "
        "(%llu open, %llu kept for the run); raise it with ulimit -n; nothing was "
        "checked or written",
        static_cast<unsigned long long>(room.Limit), static_cast<unsigned long long>(room.Open),
        static_cast<unsigned long long>(room.Reserved)));
  if (slots > room.Sockets) {
    writeAll(STDERR_FILENO,
             format("warning: -workers %lld lowered to %llu: the open-file limit (%llu) allows "
                    "no more sockets\n",
                    static_cast<long long>(config.Workers),
                    static_cast<unsigned long long>(room.Sockets),
                    static_cast<unsigned long long>(room.Limit)));
    slots = room.Sockets;
  }
  return {};
}

// Says why the run ends; its exit status.
int failed(const Status &status) {
  writeAll(STDERR_FILENO, status.message() + "\n");
  return 2;
}

// Reads both result lists; fails, with the line to print, on one that
// cannot be read whole. Throws std::bad_alloc when memory cannot hold one,
// with `reading` pointing at it.
Status readKnownLists(ResultList &nxdomain, ResultList &valid, const ResultList *&reading) {
  for (ResultList *list : {&nxdomain, &valid}) {
    reading = list;
    if (Status loaded = loadKnown(*list); !loaded.ok())
      return loaded;
  }
  reading = nullptr;
  return {};
}

// One stretch of the names, as the filter marks it: which of its names
// neither list holds (bit i for its i-th name), and what it skipped.
struct Stretch {
  DomainSet::Iterator From, To;
  std::vector<std::uint64_t> Queued;
  std::size_t Count = 0;
  std::int64_t Known = 0, Wildcards = 0;
};

// Marks the names of the stretch that neither list holds, less the
// wildcards. The names and both lists are in byte order: one walk through
// all three.
void markStretch(Stretch &s, std::size_t length, SortedLookup inNxdomain, SortedLookup inValid) {
  s.Queued.assign((length + 63) / 64, 0);
  std::size_t i = 0;
  for (DomainSet::Iterator it = s.From; it != s.To; ++it, ++i) {
    std::string_view name = *it;
    if (inNxdomain.contains(name) || inValid.contains(name)) {
      s.Known++;
    } else if (name.starts_with("*.")) {
      s.Wildcards++;
    } else {
      s.Queued[i / 64] |= std::uint64_t{1} << (i % 64);
      s.Count++;
    }
  }
}

// Writes the stretch's marked names to `out`, in order.
void fillStretch(const Stretch &s, std::string_view *out) {
  std::size_t i = 0, k = 0;
  for (DomainSet::Iterator it = s.From; k < s.Count; ++it, ++i)
    if ((s.Queued[i / 64] >> (i % 64) & 1) != 0)
      out[k++] = *it;
}

// Runs `work` on another thread, or on this one when no thread can be had;
// join() waits for it and passes on what it threw (std::bad_alloc).
class Helper {
public:
  template <typename Work> void run(Work work) {
    auto guarded = [this, work] {
      try {
        work();
      } catch (...) {
        failed_ = std::current_exception();
      }
    };
    try {
      thread_ = std::thread([guarded] {
        blockRunEndingSignals();
        guarded();
      });
    } catch (const std::system_error &) {
      guarded();
    }
  }
  void join() {
    if (thread_.joinable())
      thread_.join();
    if (failed_)
      std::rethrow_exception(std::exchange(failed_, nullptr));
  }
  ~Helper() {
    if (thread_.joinable())
      thread_.join();
  }

private:
  std::thread thread_;
  std::exception_ptr failed_;
};

// From this many names the filter walks the second half on another core:
// with lists not in byte order every step of the walk is a cache miss, and
// for ten million names one walk took over a second.
constexpr std::size_t kSplitFilterFrom = 100000;

// The names to check, in byte order: those neither list holds, less the
// wildcards. Prints the "To check" line. The walks mark the names first and
// the queue is then taken at its size, so the filter needs no memory beyond
// the queue and a bit per name, however many names it keeps.
std::vector<std::string_view> filterKnown(const DomainSet &names, const ResultList &nxdomain,
                                          const ResultList &valid) {
  std::size_t split = names.size();
  if (names.size() >= kSplitFilterFrom && std::thread::hardware_concurrency() > 1)
    split = names.size() / 2;
  Stretch head{names.begin(), names.at(split), {}, 0, 0, 0};
  Stretch tail{head.To, names.end(), {}, 0, 0, 0};
  Helper helper;
  if (split < names.size()) {
    helper.run([&] {
      std::string_view from = *tail.From;
      markStretch(tail, names.size() - split, SortedLookup(nxdomain.Names, from),
                  SortedLookup(valid.Names, from));
    });
  }
  markStretch(head, split, SortedLookup(nxdomain.Names), SortedLookup(valid.Names));
  helper.join();

  std::vector<std::string_view> queue(head.Count + tail.Count);
  if (tail.Count > 0)
    helper.run([&] { fillStretch(tail, queue.data() + head.Count); });
  fillStretch(head, queue.data());
  helper.join();
  writeAll(STDOUT_FILENO, format("To check: %zu (skipped %lld known, %lld wildcards)\n",
                                 queue.size(), static_cast<long long>(head.Known + tail.Known),
                                 static_cast<long long>(head.Wildcards + tail.Wildcards)));
  return queue;
}

// What the batches leave for the summary and the exit status.
struct BatchesRun {
  bool LoopFailed = false;
  std::vector<ResolverReport> Reports;
};

// Checks the queue batch by batch on one window, `recorder` taking the
// results. Fails, with the line to print, when the engine cannot be set up
// or no socket fits the open-file limit: nothing was checked then. Throws
// std::bad_alloc when memory runs out on any thread, with `doing` saying
// what the run was doing ("setting up the checks", "checking the names").
// Between batches, when no check runs, `atBarrier` may save the lists. A
// stop from outside (`stop`) ends dispatch at once and the loop at the
// barrier that follows.
Status runBatches(const Config &config, const std::vector<std::string_view> &queue,
                  Recorder &recorder, StopSignals &stop, const std::function<void()> &atBarrier,
                  BatchesRun &out, const char *&doing) {
  if (queue.empty() || stop.requested())
    return {};
  // One window for the whole run, no wider than a batch or the queue.
  std::uint64_t slots = static_cast<std::uint64_t>(config.Workers);
  slots = std::min<std::uint64_t>(slots, static_cast<std::uint64_t>(config.BatchSize));
  slots = std::min<std::uint64_t>(slots, queue.size());
  fitWindowToPorts(config, slots);
  // A thread per CPU when the window is wide enough to share; a window
  // lowered to fit the open-file limit may then take fewer, never more.
  std::size_t threads = engineThreadsFor(slots);
  if (Status fits = fitWindowToDescriptors(config, threads, slots); !fits.ok())
    return fits;
  EnginePool engine(config.Resolvers, config.Timeout, slots, engineThreadsFor(slots));
  if (!engine.status().ok())
    return Status::failure("error: " + engine.status().message() +
                           "; nothing was checked or written");
  doing = "checking the names";
  stop.attach(engine);
  struct Detach {
    StopSignals &stop;
    ~Detach() { stop.detach(); }
  } detach{stop};
  // Drawn only on a terminal; gone before the summary line.
  StatusLine status(static_cast<std::int64_t>(queue.size()), config.Resolvers,
                    [&engine](std::vector<ResolverGauge> &gauges) { engine.gauges(gauges); });
  recorder.status = &status;
  std::size_t batch = static_cast<std::size_t>(config.BatchSize);
  for (std::size_t offset = 0; offset < queue.size() && !recorder.stopping && !stop.requested();
       offset += batch) {
    if (offset > 0)
      atBarrier();
    if (stop.requested())
      break; // it came during the save
    std::size_t end = queue.size() - offset < batch ? queue.size() : offset + batch;
    // run() returns once every check of the batch has ended: the barrier.
    recorder.batchStart = static_cast<std::uint32_t>(offset);
    if (!engine.run(std::span(queue).subspan(offset, end - offset), recorder)) {
      // What was found is still saved; the rest is checked next run.
      writeAll(STDERR_FILENO, "error: waiting for DNS replies failed; stopping the run early\n");
      out.LoopFailed = true;
      break;
    }
  }
  recorder.status = nullptr;
  out.Reports = engine.report();
  return {};
}

// The "Done" line, then the notes on the resolvers.
void printSummary(const Config &config, const Recorder &recorder, std::int64_t start,
                  std::span<const std::string_view> queue,
                  const std::vector<ResolverReport> &reports) {
  double elapsed = secondsSince(start);
  std::int64_t total = recorder.nxdomain + recorder.valid + recorder.errors;
  writeAll(STDOUT_FILENO,
           format("Done: %lld checked in %.1fs (%.0f/s), nxdomain=%lld valid=%lld errors=%lld\n",
                  static_cast<long long>(total), elapsed, rate(total, elapsed),
                  static_cast<long long>(recorder.nxdomain), static_cast<long long>(recorder.valid),
                  static_cast<long long>(recorder.errors)));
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

// Saves `list` with the names found so far merged in as it is written,
// unless the file already holds them (`always`: then only when it holds
// exactly that list, byte for byte: a repeated run over a long list costs
// no rewrite and no flush). Fails as saveDomainFile does; std::bad_alloc
// leaves the list as it was.
Status saveList(ResultList &list, std::span<const std::string_view> queue,
                const std::vector<Found> &found, bool always) {
  FoundNames adds(queue, found, list.Adds);
  if (adds.count() == list.Saved && (list.Unchanged || !always))
    return {};
  std::size_t count = adds.count();
  if (Status saved = saveDomainFile(list.Path, list.Names, adds, list.Title); !saved.ok())
    return saved;
  list.Saved = count;
  list.Unchanged = true;
  return {};
}

// Merges each list's new names into it as it is saved, the NXDOMAIN list
// first; at the first list that cannot be saved, says why and gives the
// exit status (0 when both are saved). A failed save leaves that list as
// it was, and the valid list too when the NXDOMAIN list fails.
int mergeAndSave(ResultList &nxdomain, ResultList &valid, std::span<const std::string_view> queue,
                 const std::vector<Found> &found) {
  for (ResultList *list : {&nxdomain, &valid}) {
    try {
      if (Status saved = saveList(*list, queue, found, true); !saved.ok())
        return failed(saved);
    } catch (const std::bad_alloc &) {
      return outOfMemory("saving", list->Path,
                         list == &nxdomain
                             ? "both lists keep their old content"
                             : "it keeps its old content; the NXDOMAIN list holds its new names");
    }
  }
  return 0;
}

// Saves both lists at a barrier, as they stand, once SaveEveryNs has passed
// since the run began or last saved: a run that is killed (the
// out-of-memory killer, a power cut) then loses at most that much of its
// work and the batch under way. A list the run has not added to since is
// left alone, and a save waits while the last one took more than a
// twentieth of the time since it, so that on a long list the saves cost
// the run at most about 5%. A save that fails is said and the run goes on:
// the list keeps what it held, and the save at the end tries again.
class SavesAsTheRunGoes {
public:
  SavesAsTheRunGoes(const Config &config, std::int64_t start, ResultList &nxdomain,
                    ResultList &valid, std::span<const std::string_view> queue,
                    const std::vector<Found> &found)
      : every_(config.SaveEveryNs), lastEnd_(start), nxdomain_(nxdomain), valid_(valid),
        queue_(queue), found_(found) {}

  void atBarrier() {
    std::int64_t now = monotonicNs();
    std::int64_t since = now - lastEnd_;
    if (since < every_ || (every_ > 0 && lastCost_ > since / 20))
      return;
    SignalsHeld held; // a quit waits for the save, as at the end
    for (ResultList *list : {&nxdomain_, &valid_}) {
      try {
        std::size_t before = list->Saved;
        Status saved = saveList(*list, queue_, found_, false);
        any_ = any_ || list->Saved != before;
        if (!saved.ok())
          writeAll(STDERR_FILENO,
                   format("warning: %s; the run goes on, the list keeps what it held, and it is "
                          "saved again at the end\n",
                          saved.message().c_str()));
      } catch (const std::bad_alloc &) {
        writeAll(STDERR_FILENO, "warning: out of memory while saving " + list->Path +
                                    " during the run; it keeps what it held, and it is saved "
                                    "again at the end\n");
      }
    }
    lastEnd_ = monotonicNs();
    lastCost_ = lastEnd_ - now;
  }

  // Some list was saved with names of the run.
  bool any() const { return any_; }

private:
  bool any_ = false;
  std::int64_t every_;
  std::int64_t lastEnd_;  // the run's start, or when the last save ended
  std::int64_t lastCost_ = 0;
  ResultList &nxdomain_, &valid_;
  std::span<const std::string_view> queue_;
  const std::vector<Found> &found_;
};

// The line that says a stop from outside ended the run, and what it left.
void reportStop(const StopSignals &stop, std::size_t notStarted) {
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
  writeAll(STDERR_FILENO, line);
}

} // namespace

int processDomains(const DomainSet &names, const Config &config) {
  ResultList nxdomain{config.OutputFP, kNxdomainTitle, Found::Nxdomain, {}, false, 0, {}};
  ResultList valid{config.OutputValid, kValidTitle, Found::Valid, {}, false, 0, {}};
  // Everything the checks need is taken before the first one, so running
  // out of memory there leaves both lists untouched.
  std::vector<std::string_view> queue;
  std::vector<Found> found;
  const ResultList *reading = nullptr;
  try {
    if (Status loaded = readKnownLists(nxdomain, valid, reading); !loaded.ok())
      return failed(loaded);
    if (Status titled = refuseSwappedLists(nxdomain, valid); !titled.ok())
      return failed(titled);
    queue = filterKnown(names, nxdomain, valid);
    found.assign(queue.size(), Found::Nothing);
  } catch (const std::bad_alloc &) {
    return outOfMemory(reading != nullptr ? "reading" : "filtering the names",
                       reading != nullptr ? reading->Path : std::string(),
                       "nothing was checked or written");
  }

  // From here on a stop from outside keeps what the run found; before, it
  // ends the process with both lists as they were and nothing checked.
  StopSignals stop;
  std::int64_t start = monotonicNs();
  Recorder recorder(config, start, queue, found, stop);
  SavesAsTheRunGoes saves(config, start, nxdomain, valid, queue, found);
  BatchesRun batches;
  const char *doing = "setting up the checks";
  try {
    if (Status ran = runBatches(config, queue, recorder, stop, [&] { saves.atBarrier(); },
                                batches, doing);
        !ran.ok())
      return failed(ran);
    doing = "reporting the checks";
    printSummary(config, recorder, start, queue, batches.Reports);
  } catch (const std::bad_alloc &) {
    return outOfMemory(doing, {},
                       saves.any() ? "each list holds what the run had found at its last save"
                                   : "both lists were left as they were");
  }

  // Held here rather than in mergeAndSave: a quit that arrives during the
  // save then ends the process only after a failed save has said why.
  SignalsHeld held;
  if (int status = mergeAndSave(nxdomain, valid, queue, found); status != 0)
    return status;
  if (batches.LoopFailed)
    return 2;
  // A stop that came during the checks, or during the save: the run did
  // not finish, or was asked not to, and a script must see it.
  if (int sig = stop.first(); sig != 0) {
    auto total = static_cast<std::size_t>(recorder.nxdomain + recorder.valid + recorder.errors);
    reportStop(stop, queue.size() - total);
    return 128 + sig;
  }
  return 0;
}

} // namespace orvane

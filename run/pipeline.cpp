// The run as its steps, in order, over one context: each step returns what
// it found, and this file alone prints what they return and decides the
// exit status.

#include "run/pipeline.h"

#include <new>
#include <optional>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

#include "common/clock.h"
#include "common/output.h"
#include "lists/list_lock.h"
#include "run/batch.h"
#include "run/filter.h"
#include "run/found.h"
#include "run/input_list.h"
#include "run/known_lists.h"
#include "run/list_locks.h"
#include "run/path_check.h"
#include "run/recorder.h"
#include "run/report.h"
#include "run/save.h"
#include "run/stop_signals.h"
#include "run/window_fit.h"

namespace orvane {
namespace {

constexpr int kDone = 0;
constexpr int kFailed = 2;

// What the run holds from step to step.
struct RunContext {
  const std::string &InputPath;
  const Config &Settings;
  // Held from before the lists are read until the process ends, after the
  // save: a second run on either list is refused until then.
  std::vector<ListLock> Locks;
  DomainSet Names; // the input list's, in ascending byte order
  KnownLists Lists;
  Filtered Queue;
  std::vector<Found> Verdicts; // by queue index
  // For the line that says memory ran out: what the run was doing, on
  // which file, and what that left on disk.
  const char *Doing = "starting the run";
  const std::string *DoingOn = nullptr;
  const char *Left = "nothing was checked or written";
};

void print(int fd, const std::vector<std::string> &lines) {
  for (const std::string &line : lines)
    writeAll(fd, line);
}

// Says why the run ends; its exit status.
int failed(const Status &status) {
  writeAll(STDERR_FILENO, status.message() + "\n");
  return kFailed;
}

// A step that may end the run gives the exit status then; else nothing.
using Outcome = std::optional<int>;

// The input is read as far as its first name before anything else happens:
// an input without names ends the run with no list touched, not even a
// lock file made. From its first name on, the paths and the locks come
// before the rest of it: a list that cannot be saved, or one another run
// holds, fails the run before a long input is read.
Outcome readInputHoldingLists(RunContext &run) {
  Status held;
  run.Doing = "reading";
  run.DoingOn = &run.InputPath;
  InputList input = readInputList(run.InputPath, [&] {
    run.Doing = "starting the run";
    run.DoingOn = nullptr;
    held = checkListPaths(run.InputPath, run.Settings);
    if (held.ok())
      held = lockResultLists(run.Settings, run.Locks);
    if (held.ok() && run.Locks.size() == 2) { // in the lists' order
      run.Lists.Nxdomain.Lock = &run.Locks[0];
      run.Lists.Valid.Lock = &run.Locks[1];
    }
    run.Doing = "reading";
    run.DoingOn = &run.InputPath;
    return held.ok();
  });
  if (!held.ok())
    return failed(held);
  print(STDERR_FILENO, input.Warnings);
  if (input.Names.empty()) {
    writeAll(STDOUT_FILENO, format("No domains found in %s\n", run.InputPath.c_str()));
    return kDone;
  }
  run.Names = std::move(input.Names);
  run.Doing = "starting the run";
  run.DoingOn = nullptr;
  return {};
}

// Both lists, whole, before the first query: one read short would be
// rewritten without the names it holds.
Outcome readResultLists(RunContext &run) {
  std::vector<std::string> notes;
  const ResultList *reading = nullptr;
  Status known;
  try {
    known = readKnownLists(run.Lists, notes, reading);
  } catch (const std::bad_alloc &) {
    print(STDERR_FILENO, notes);
    run.Doing = reading != nullptr ? "reading" : "filtering the names";
    run.DoingOn = reading != nullptr ? &reading->Path : nullptr;
    throw;
  }
  print(STDERR_FILENO, notes);
  if (!known.ok())
    return failed(known);
  return {};
}

// The batches, then the summary. What the run does while it checks lives
// beside it: the stop signals, the record of each check, the saves.
struct Checking {
  StopSignals &Stop;
  Recorder &Record;
  SavesAsTheRunGoes &Saves;
  std::int64_t Start;
  Checked Result;
};

Outcome checkAndSummarize(RunContext &run, Checking &checking) {
  const Config &config = run.Settings;
  std::span<const std::string_view> queue = run.Queue.Queue;
  run.Doing = "setting up the checks";
  try {
    if (!queue.empty() && !checking.Stop.requested()) {
      // Past the ports and descriptors left for them, attempts would fail
      // unsent and count as resolver errors.
      WindowFit window = fitWindow(config, queue.size());
      print(STDERR_FILENO, window.Warnings);
      if (!window.Failure.ok())
        return failed(window.Failure);
      // Saves at the barriers as it goes; a stop ends it at the next one.
      if (Status ran = checkInBatches(
              config, window, queue, checking.Record, checking.Stop,
              [&] { checking.Saves.atBarrier(); }, checking.Result, run.Doing);
          !ran.ok())
        return failed(ran);
      if (checking.Result.LoopFailed)
        writeAll(STDERR_FILENO, "error: waiting for DNS replies failed; stopping the run early\n");
    }
    run.Doing = "reporting the checks";
    printSummary(config, checking.Record, checking.Start, queue, checking.Result.Reports);
  } catch (const std::bad_alloc &) {
    run.Left = checking.Saves.any() ? "each list holds what the run had found at its last save"
                                    : "both lists were left as they were";
    throw;
  }
  return {};
}

// Both lists with what the run found merged in, the NXDOMAIN list first.
Outcome saveResultLists(RunContext &run) {
  const ResultList *saving = nullptr;
  try {
    if (Status saved = saveLists(run.Lists, run.Queue.Queue, run.Verdicts, saving); !saved.ok())
      return failed(saved);
  } catch (const std::bad_alloc &) {
    printOutOfMemory("saving", &saving->Path, whatFailedSaveLeft(run.Lists, *saving));
    return kFailed;
  }
  return {};
}

// A run that did not finish by itself, or was asked not to, ends with a
// status a script must see: 2 after waiting for replies failed, 128 + the
// signal's number after a stop from outside (during the checks or the save).
int endStatus(const Checking &checking, std::size_t queued) {
  if (checking.Result.LoopFailed)
    return kFailed;
  if (int sig = checking.Stop.first(); sig != 0) {
    writeAll(STDERR_FILENO,
             stopLine(checking.Stop, queued - static_cast<std::size_t>(checking.Record.total())));
    return 128 + sig;
  }
  return kDone;
}

int runSteps(RunContext &run, const LeftOverWords &leftOver) {
  if (Outcome ended = readInputHoldingLists(run))
    return *ended;
  // Advice only, before the first query: the run does what was asked.
  print(STDERR_FILENO, optionWarnings(run.Settings, leftOver));
  // The set is the name list: its names in ascending byte order.
  writeAll(STDOUT_FILENO,
           format("Loaded %zu domains from %s\n", run.Names.size(), run.InputPath.c_str()));
  // Everything the checks need is taken before the first one, so running
  // out of memory up to there leaves both lists untouched.
  if (Outcome ended = readResultLists(run))
    return *ended;
  run.Doing = "filtering the names";
  run.Queue = filterKnown(run.Names, run.Lists.Nxdomain.Names, run.Lists.Valid.Names);
  writeAll(STDOUT_FILENO, format("To check: %zu (skipped %lld known, %lld wildcards)\n",
                                 run.Queue.Queue.size(), static_cast<long long>(run.Queue.Known),
                                 static_cast<long long>(run.Queue.Wildcards)));
  run.Verdicts.assign(run.Queue.Queue.size(), Found::Nothing);

  // From here on a stop from outside keeps what the run found; before, it
  // ends the process with both lists as they were and nothing checked.
  StopSignals stop;
  std::int64_t start = monotonicNs();
  Recorder recorder(run.Settings, start, run.Queue.Queue, run.Verdicts, stop);
  SavesAsTheRunGoes saves(run.Settings, start, run.Lists, run.Queue.Queue, run.Verdicts);
  Checking checking{stop, recorder, saves, start, {}};
  if (Outcome ended = checkAndSummarize(run, checking))
    return *ended;
  // A quit is held from here to the end: one that arrives during the save
  // then ends the process only after a failed save, or a stop, has said why.
  SignalsHeld quitHeld;
  if (Outcome ended = saveResultLists(run))
    return *ended;
  return endStatus(checking, run.Queue.Queue.size());
}

} // namespace

int runChecks(const std::string &inputPath, const Config &config, const LeftOverWords &leftOver) {
  RunContext run{inputPath, config, {}, {}, resultListsOf(config), {}, {}};
  try {
    return runSteps(run, leftOver);
  } catch (const std::bad_alloc &) {
    printOutOfMemory(run.Doing, run.DoingOn, run.Left);
    return kFailed;
  }
}

} // namespace orvane

// The run as its steps, in order, over one context: each step returns what
// it found, and this file alone prints what they return and decides the
// exit status.

#include "run/pipeline.h"

#include <new>
#include <string_view>
#include <unistd.h>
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

int runSteps(RunContext &run, const LeftOverWords &leftOver) {
  const Config &config = run.Settings;
  // The input is read as far as its first name before anything else
  // happens: an input without names ends the run with no list touched,
  // not even a lock file made. From its first name on, the paths and the
  // locks come before the rest of it: a list that cannot be saved, or one
  // another run holds, fails the run before a long input is read.
  Status held;
  run.Doing = "reading";
  run.DoingOn = &run.InputPath;
  InputList input = readInputList(run.InputPath, [&] {
    run.Doing = "starting the run";
    run.DoingOn = nullptr;
    held = checkListPaths(run.InputPath, config);
    if (held.ok())
      held = lockResultLists(config, run.Locks);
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
  run.Doing = "starting the run";
  run.DoingOn = nullptr;
  // Advice only, before the first query: the run does what was asked.
  print(STDERR_FILENO, optionWarnings(config, leftOver));
  // The set is the name list: its names in ascending byte order.
  writeAll(STDOUT_FILENO,
           format("Loaded %zu domains from %s\n", input.Names.size(), run.InputPath.c_str()));

  // Everything the checks need is taken before the first one, so running
  // out of memory up to there leaves both lists untouched.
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
  run.Doing = "filtering the names";
  run.Queue = filterKnown(input.Names, run.Lists.Nxdomain.Names, run.Lists.Valid.Names);
  writeAll(STDOUT_FILENO, format("To check: %zu (skipped %lld known, %lld wildcards)\n",
                                 run.Queue.Queue.size(), static_cast<long long>(run.Queue.Known),
                                 static_cast<long long>(run.Queue.Wildcards)));
  std::span<const std::string_view> queue = run.Queue.Queue;
  run.Verdicts.assign(queue.size(), Found::Nothing);

  // From here on a stop from outside keeps what the run found; before, it
  // ends the process with both lists as they were and nothing checked.
  StopSignals stop;
  std::int64_t start = monotonicNs();
  Recorder recorder(config, start, queue, run.Verdicts, stop);
  SavesAsTheRunGoes saves(config, start, run.Lists, queue, run.Verdicts);
  Checked checked;
  run.Doing = "setting up the checks";
  try {
    if (!queue.empty() && !stop.requested()) {
      // Past the ports and descriptors left for them, attempts would fail
      // unsent and count as resolver errors.
      WindowFit window = fitWindow(config, queue.size());
      print(STDERR_FILENO, window.Warnings);
      if (!window.Failure.ok())
        return failed(window.Failure);
      // Saves at the barriers as it goes; a stop ends it at the next one.
      if (Status ran = checkInBatches(
              config, window, queue, recorder, stop, [&] { saves.atBarrier(); }, checked,
              run.Doing);
          !ran.ok())
        return failed(ran);
      if (checked.LoopFailed)
        writeAll(STDERR_FILENO, "error: waiting for DNS replies failed; stopping the run early\n");
    }
    run.Doing = "reporting the checks";
    printSummary(config, recorder, start, queue, checked.Reports);
  } catch (const std::bad_alloc &) {
    run.Left = saves.any() ? "each list holds what the run had found at its last save"
                           : "both lists were left as they were";
    throw;
  }

  // Held here rather than in the save: a quit that arrives during the save
  // then ends the process only after a failed save has said why.
  // The line that says memory ran out is printed here for the same reason.
  SignalsHeld quitHeld;
  const ResultList *saving = nullptr;
  try {
    if (Status saved = saveLists(run.Lists, queue, run.Verdicts, saving); !saved.ok())
      return failed(saved);
  } catch (const std::bad_alloc &) {
    printOutOfMemory("saving", &saving->Path, whatFailedSaveLeft(run.Lists, *saving));
    return kFailed;
  }
  if (checked.LoopFailed)
    return kFailed;
  // A stop that came during the checks, or during the save: the run did
  // not finish, or was asked not to, and a script must see it.
  if (int sig = stop.first(); sig != 0) {
    writeAll(STDERR_FILENO,
             stopLine(stop, queue.size() - static_cast<std::size_t>(recorder.total())));
    return 128 + sig;
  }
  return kDone;
}

} // namespace

int runChecks(const std::string &inputPath, const Config &config, const LeftOverWords &leftOver) {
  RunContext run{inputPath, config, {}, resultListsOf(config), {}, {}};
  try {
    return runSteps(run, leftOver);
  } catch (const std::bad_alloc &) {
    printOutOfMemory(run.Doing, run.DoingOn, run.Left);
    return kFailed;
  }
}

} // namespace orvane

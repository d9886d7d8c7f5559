#pragma once
// The batch loop: the queue checked batch by batch on one window, with the
// barriers between batches where the lists may be saved, and the stop
// signals that end it early.

#include <functional>
#include <span>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "common/status.h"
#include "resolve/engine.h"
#include "run/recorder.h"
#include "run/stop_signals.h"
#include "run/window_fit.h"

namespace orvane {

// What the batches leave for the summary and the exit status.
struct Checked {
  // Waiting for replies failed: the run stopped early, and what was found
  // is still to be saved (the rest is checked next run).
  bool LoopFailed = false;
  std::vector<ResolverReport> Reports; // by resolver
};

// Checks `queue` batch by batch (config.BatchSize names each, the next
// starting once every check of the one before has ended) on the engines of
// `window`, `recorder` taking the results. Fails, with the line to print,
// when the engine cannot be set up: nothing was checked then. Throws
// std::bad_alloc when memory runs out on any thread, with `doing` saying
// what the run was doing ("checking the names" once the engines are up).
// At each barrier, when no check runs, `atBarrier` may save the lists. A
// stop from outside (`stop`) ends dispatch at once and the loop at the
// barrier that follows; the watch's firing (recorder.stopping) ends it too.
// Prints nothing itself.
Status checkInBatches(const Config &config, const WindowFit &window,
                      std::span<const std::string_view> queue, Recorder &recorder,
                      StopSignals &stop, const std::function<void()> &atBarrier, Checked &out,
                      const char *&doing);

} // namespace orvane

#pragma once
// The report of a run as it ends: the summary line and the notes after it,
// and the lines that say why a run ended early and what it left.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/config.h"
#include "resolve/engine.h"
#include "run/recorder.h"

namespace orvane {

class StopSignals;

// Prints the "Done" line on standard output (elapsed since `start`), then
// on standard error the warning about names no query can be built for, and,
// after a run that had errors, cut a window or met a filtering resolver, a
// note per resolver asked: where its window ended and why its attempts gave
// no verdict (`reports` by resolver, as the engine pool gives them).
void printSummary(const Config &config, const Recorder &recorder, std::int64_t start,
                  std::span<const std::string_view> queue,
                  const std::vector<ResolverReport> &reports);

// The note that says a stop from outside ended the run (`stop` got at
// least one signal), and what it left: `notStarted` names to check next run.
std::string stopLine(const StopSignals &stop, std::size_t notStarted);

// Prints on standard error that memory ran out while the run did `what`,
// naming `path` when there is one and not empty, then `after`: what that
// left on disk. Builds the line without the heap, which has just failed.
void printOutOfMemory(const char *what, const std::string *path, const char *after);

} // namespace orvane

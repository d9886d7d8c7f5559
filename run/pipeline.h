#pragma once
// The run: the input list checked against the resolvers and both result
// lists saved, as one pipeline of named steps (run/pipeline.cpp) that
// decides every line the run prints and its exit status.

#include <string>

#include "common/config.h"
#include "run/warnings.h"

namespace orvane {

// Runs the checks of the names of the input list at `inputPath` with
// `config`, and saves what they found into both result lists. `leftOver`
// is what the option parser did not read, for the warning about it.
// Returns the process exit status: 0 after a run that ended by itself
// (also with no names to check); 2 when a list path cannot be saved, a
// list is locked by another run or unreadable past some line, the engine
// cannot be set up, no socket fits the open-file limit, waiting for
// replies failed, a list cannot be written, or memory ran out (each said
// on standard error, with what it left on disk); 128 + the signal's number
// after a stop from outside (SIGINT, SIGTERM, SIGHUP), what was found
// being saved first.
int runChecks(const std::string &inputPath, const Config &config,
              const LeftOverWords &leftOver = {});

} // namespace orvane

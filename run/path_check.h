#pragma once
// The run's look at its three lists before the first query: a path that
// could never be saved, or two lists in one file, would cost the run's work.

#include <string>

#include "common/config.h"
#include "common/status.h"

namespace orvane {

// Refuses result lists that could not be saved at the end of the run: two
// of the three lists naming one file (symbolic and hard links count; a
// character device such as /dev/null keeps nothing and may stand for
// several), a directory, named pipe or socket in a list's place, a list or
// directory that cannot be written, a file system without room for the
// saves' new copies of the lists. Fails with the line to print; writes no
// file either way, and only a warning line (room that is tight) to the
// standard error.
Status checkListPaths(const std::string &inputPath, const Config &config);

} // namespace orvane

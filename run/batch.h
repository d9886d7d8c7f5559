#pragma once
// The batch run: filter known and wildcard names, check the rest in batches
// on the engine, report progress, merge and rewrite both result lists.

#include "common/config.h"
#include "common/status.h"
#include "lists/domain_set.h"

namespace orvane {

// Runs the whole check of `names` (the input list, in ascending order) with
// `config`. Prints the run's lines on standard output. The window is
// -workers, lowered (with a warning) to what the open-file limit leaves for
// sockets. Returns the process exit status: 0, or 2 when a result list is
// unreadable past some line or cannot be written, or waiting for replies
// failed (the message is already on standard error; what was found is
// still saved), or the engine could not be set up or no socket fits the
// open-file limit (nothing checked, both lists untouched).
int processDomains(const DomainSet &names, const Config &config);

} // namespace orvane

#pragma once
// The run's hold on its two result lists, taken before they are read and
// kept until both are saved, so that two runs cannot lose each other's names.

#include <vector>

#include "common/config.h"
#include "common/status.h"
#include "lists/list_lock.h"

namespace orvane {

// Locks both result lists of `config` (see ListLock) into `held`, which
// the caller keeps until the lists are saved. Fails with the line to print,
// holding nothing, when another run holds either list or a lock cannot be
// taken. Writes nothing but a missing lock file.
Status lockResultLists(const Config &config, std::vector<ListLock> &held);

} // namespace orvane

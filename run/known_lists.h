#pragma once
// The two result lists as the run reads them at its start: the names each
// holds, which the filter skips and the save keeps, and what the save needs
// to know of the file as it was.

#include <cstddef>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/status.h"
#include "lists/domain_set.h"
#include "lists/list_file.h"
#include "lists/list_lock.h"
#include "run/found.h"

namespace orvane {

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
  // The file as read or last saved, and the names another program wrote
  // into it since the run began (run/outside_writes.h).
  FileStamp Stamp;
  std::vector<std::string> Outside;
  // The run's hold on it, let go of the old file once a save replaced it.
  ListLock *Lock = nullptr;
};

struct KnownLists {
  ResultList Nxdomain, Valid;
};

// The two lists of `config`, not read yet; they refer to its paths.
KnownLists resultListsOf(const Config &config);

// Reads the NXDOMAIN list, then the valid list. Fails, with the line to
// print, on one that cannot be read whole (it would be rewritten without
// the names it holds; a list that does not exist is simply empty), and on
// lists whose titles say they were given the wrong way round. Puts the
// notes about them (a byte order mark left out) in `notes`, one line each,
// even when it fails. Throws std::bad_alloc when memory cannot hold a
// list, with `reading` pointing at it; else leaves `reading` null.
Status readKnownLists(KnownLists &lists, std::vector<std::string> &notes,
                      const ResultList *&reading);

} // namespace orvane

// Locking both result lists before they are read.

#include "run/list_locks.h"

#include "common/errors.h"
#include "common/output.h"

namespace orvane {

Status lockResultLists(const Config &config, std::vector<ListLock> &held) {
  held.clear();
  for (const std::string *path : {&config.OutputFP, &config.OutputValid}) {
    ListLock lock = ListLock::take(*path);
    switch (lock.state()) {
    case ListLock::State::Held:
    case ListLock::State::Unneeded:
      held.push_back(std::move(lock));
      continue;
    case ListLock::State::Busy:
      held.clear();
      return Status::failure(format("error: %s: another orvane run is using this list; nothing "
                                    "was checked or written",
                                    path->c_str()));
    case ListLock::State::Failed:
      held.clear();
      return Status::failure(format("error: %s: cannot be locked against other runs (%s: %s); "
                                    "nothing was checked or written",
                                    path->c_str(), lock.lockPath().c_str(),
                                    errorText(lock.error()).c_str()));
    }
  }
  return {};
}

} // namespace orvane

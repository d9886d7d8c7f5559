#pragma once
// The hold one run keeps on a result list from the read at its start to the
// end of its save: a second run on the same list would read it before the
// first has saved and then replace the first's names with its own. The
// kernel drops the hold with the process, however that ends.

#include <string>
#include <vector>

namespace orvane {

// The lock file of a list whose links are already followed: the hidden
// `.<name>.orvane-lock` beside it; a name over 200 bytes keeps its first
// 180 and a hash of the whole, so it fits NAME_MAX and two long names that
// begin alike get two lock files. It never ends like a save's new file
// (`.<name>.orvane-` and eight letters), so neither is taken for the other.
std::string lockPathFor(const std::string &target);

class ListLock {
public:
  enum class State {
    Held,     // this process holds the list until the lock goes
    Unneeded, // a character device such as /dev/null: it keeps nothing
    Busy,     // another process holds it
    Failed,   // the lock file could not be opened or locked; see error()
  };

  // Takes the lock of the list at `path` without waiting. Symbolic links
  // are followed as a save follows them. The lock is an exclusive flock(2)
  // on the lock file, which stays across saves (each save renames a new
  // file over the list, so a lock on the list's own file would not), made
  // if missing and never removed (removing it would let a run lock a file
  // another run is about to open), as readable as its list where this
  // process owns it. When the list exists, its own file is locked too, so
  // that a run through another hard link of it is seen. A lock file with
  // other hard links (a copy of the directory made with `cp -al`) is
  // replaced by one of this list's own, and the lists of such copies are
  // not locked by their own files, which the copies may still share.
  static ListLock take(const std::string &path);

  ListLock() = default;
  ListLock(ListLock &&other) noexcept;
  ListLock &operator=(ListLock &&other) noexcept;
  ListLock(const ListLock &) = delete;
  ListLock &operator=(const ListLock &) = delete;
  // Releases the lock.
  ~ListLock();

  State state() const { return state_; }
  // errno of the step that failed, for State::Failed.
  int error() const { return error_; }
  // The lock file (empty for a device).
  const std::string &lockPath() const { return lockPath_; }

  // After a save has renamed a new file over the list: lets go of the
  // list's old file, which guarded a second name of the list only until
  // now, so that the disk need not keep the old copy for the rest of the
  // run. The lock file stays held.
  void releaseListFile();

private:
  void release();

  State state_ = State::Unneeded;
  int error_ = 0;
  std::string lockPath_;
  std::vector<int> fds_; // open and locked while held
};

} // namespace orvane

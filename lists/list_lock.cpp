// Locking a result list for the length of a run.

#include "lists/list_lock.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "lists/list_path.h"

namespace orvane {
namespace {

// As for a save's new file: room within NAME_MAX for the dot and suffix.
constexpr std::size_t kMaxLockBase = 200;

// Opens the lock file, making it when missing. The plain open comes first:
// in a sticky directory an O_CREAT open of a file another user made may be
// refused (fs.protected_regular) where a plain open is not. O_NOFOLLOW: a
// link planted in the lock file's place must not make this create a file
// elsewhere. Read-only is enough for flock(2), and lets users who may read
// a shared list's lock file share it.
int openLockFile(const std::string &path) {
  for (int tries = 0; tries < 100; tries++) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
    if (fd >= 0 || errno != ENOENT)
      return fd;
    fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST)
      return fd;
    // Another run made it between the two opens: open that one.
  }
  errno = EEXIST;
  return -1;
}

// 0 when locked, else the errno (EWOULDBLOCK: someone else holds it).
int lockExclusive(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0)
    if (errno != EINTR)
      return errno;
  return 0;
}

} // namespace

std::string lockPathFor(const std::string &target) {
  std::size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // Two lists whose names share their first 200 bytes share a lock: the
  // worst that does is refuse a run that would have been safe.
  return directoryOf(target) + "/." + base.substr(0, kMaxLockBase) + ".orvane-lock";
}

ListLock ListLock::take(const std::string &path) {
  ListLock lock;
  std::string target = followLinks(path);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists && S_ISCHR(st.st_mode))
    return lock; // written in place, never replaced: nothing to lose
  lock.lockPath_ = lockPathFor(target);
  auto stop = [&lock](int err) {
    lock.release();
    lock.state_ = err == EWOULDBLOCK ? State::Busy : State::Failed;
    lock.error_ = err;
    return std::move(lock);
  };
  int fd = openLockFile(lock.lockPath_);
  if (fd < 0)
    return stop(errno);
  lock.fds_.push_back(fd);
  if (int err = lockExclusive(fd); err != 0)
    return stop(err);
  // A run that names the list through another hard link has another lock
  // file; it meets this one on the list's own file. That lock lasts only
  // until the first save replaces the file, and by then the two names are
  // two lists. A list that cannot be opened is refused when it is read.
  if (exists && S_ISREG(st.st_mode)) {
    int own = ::open(target.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (own >= 0) {
      lock.fds_.push_back(own);
      if (int err = lockExclusive(own); err != 0)
        return stop(err);
    }
  }
  lock.state_ = State::Held;
  return lock;
}

ListLock::ListLock(ListLock &&other) noexcept
    : state_(other.state_), error_(other.error_), lockPath_(std::move(other.lockPath_)),
      fds_(std::move(other.fds_)) {
  other.fds_.clear();
}

ListLock &ListLock::operator=(ListLock &&other) noexcept {
  if (this != &other) {
    release();
    state_ = other.state_;
    error_ = other.error_;
    lockPath_ = std::move(other.lockPath_);
    fds_ = std::move(other.fds_);
    other.fds_.clear();
  }
  return *this;
}

ListLock::~ListLock() { release(); }

void ListLock::release() {
  // Closing the only descriptor of an open file drops its flock.
  for (int fd : fds_)
    ::close(fd);
  fds_.clear();
}

} // namespace orvane

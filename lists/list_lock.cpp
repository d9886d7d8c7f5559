// Locking a result list for the length of a run.

#include "lists/list_lock.h"

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string_view>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "lists/list_path.h"

namespace orvane {
namespace {

// As for a save's new file: room within NAME_MAX for the dot and suffix.
constexpr std::size_t kMaxLockBase = 200;
// A longer name keeps this much of itself, then a hash of the whole name.
constexpr std::size_t kLockBaseKept = 180;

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

// A lock file is opened by everyone who may read its list: one made under
// a narrow umask (077) would lock a group that shares the lists out of
// every later run. Widened to the list's read and write bits where this
// process owns it; best effort, since only its owner may change it.
void shareLikeTheList(int fd, const struct stat &lock, bool listExists, const struct stat &list) {
  if (!listExists || lock.st_uid != ::geteuid())
    return;
  mode_t want = (lock.st_mode | (list.st_mode & 0666)) & 07777;
  if (want != (lock.st_mode & 07777))
    ::fchmod(fd, want);
}

// What a lock file says once it was found shared with a copy of its
// directory: the lists there may still be hard links of the copy's lists.
constexpr std::string_view kCopiedMark = "copied with hard links\n";

bool markedAsCopied(int fd) {
  char buf[kCopiedMark.size()];
  return ::pread(fd, buf, sizeof buf, 0) == static_cast<ssize_t>(sizeof buf) &&
         std::string_view(buf, sizeof buf) == kCopiedMark;
}

// Puts the mark in the lock file at `path` (best effort: another user's
// lock file may not be writable to this one).
void markAsCopied(const std::string &path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0)
    return;
  if (::pwrite(fd, kCopiedMark.data(), kCopiedMark.size(), 0) < 0) {
    // Unmarked, the copy's runs lock its lists as their own: the worst is
    // a refusal while a run on the other copy is under way.
  }
  ::close(fd);
}

// 64-bit FNV-1a: tells apart long list names that share their beginning.
std::uint64_t nameHash(std::string_view name) {
  std::uint64_t h = 14695981039346656037ull;
  for (char c : name)
    h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  return h;
}

} // namespace

std::string lockPathFor(const std::string &target) {
  std::size_t slash = target.rfind('/');
  std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  // A name too long to take whole keeps its beginning and a hash of all of
  // it, so two lists whose names share their beginning get two locks.
  if (base.size() > kMaxLockBase) {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx", static_cast<unsigned long long>(nameHash(base)));
    base = base.substr(0, kLockBaseKept) + "-" + hash;
  }
  return directoryOf(target) + "/." + base + ".orvane-lock";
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
  bool copied = false; // the lock file was shared with another directory
  for (int tries = 0;; tries++) {
    int fd = openLockFile(lock.lockPath_);
    if (fd < 0)
      return stop(errno);
    lock.fds_.push_back(fd);
    if (int err = lockExclusive(fd); err != 0)
      return stop(err);
    // A run that broke the lock file's links (below) may have renamed a new
    // one over it between the open and the lock: this one locks nothing
    // then, and the path's is the lock to take.
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) != 0)
      return stop(errno);
    if (::lstat(lock.lockPath_.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
        named.st_dev != held.st_dev) {
      lock.release();
      if (tries < 100)
        continue;
      return stop(EAGAIN);
    }
    shareLikeTheList(fd, held, exists, st);
    if (held.st_nlink <= 1) {
      copied = markedAsCopied(fd);
      break;
    }
    // A lock file with other names (a copy of the directory made with
    // hard links, as snapshots are) is locked by runs on the copies too,
    // which would refuse this run whenever one of them is under way. It is
    // held now, so no run here is under way: a lock file of this list's own
    // takes its place, locked before it is renamed there.
    // Both copies' lock files are marked, so that runs on either know
    // their lists may still be shared with the other's (below).
    copied = true;
    markAsCopied(lock.lockPath_);
    std::string fresh = lock.lockPath_ + ".XXXXXX";
    int own = ::mkostemp(fresh.data(), O_CLOEXEC);
    if (own < 0)
      return stop(errno);
    if (::write(own, kCopiedMark.data(), kCopiedMark.size()) < 0) {
      // Unmarked: as above.
    }
    if (int err = lockExclusive(own); err != 0) {
      ::close(own);
      ::unlink(fresh.c_str());
      return stop(err);
    }
    ::fchmod(own, held.st_mode & 07777);
    if (::rename(fresh.c_str(), lock.lockPath_.c_str()) != 0) {
      int err = errno;
      ::close(own);
      ::unlink(fresh.c_str());
      return stop(err);
    }
    // The shared one is let go: a run here that opened it before the rename
    // sees that the path now names another file and takes that one.
    lock.release();
    lock.fds_.push_back(own);
    break;
  }
  // A run that names the list through another hard link has another lock
  // file; it meets this one on the list's own file. That lock lasts only
  // until the first save replaces the file, and by then the two names are
  // two lists. A list that cannot be opened is refused when it is read. In
  // a directory copied with hard links, the list's other name is likely the
  // copy's list, which a run there may hold: it is no second name in use
  // here, and each copy's lock file alone keeps its runs apart.
  if (exists && S_ISREG(st.st_mode) && !copied) {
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

void ListLock::releaseListFile() {
  // The lock file's descriptor comes first; any after it is the list's.
  while (fds_.size() > 1) {
    ::close(fds_.back());
    fds_.pop_back();
  }
}

void ListLock::release() {
  // Closing the only descriptor of an open file drops its flock.
  for (int fd : fds_)
    ::close(fd);
  fds_.clear();
}

} // namespace orvane

// Following a list's links, telling files apart, and the writability check.

#include "lists/list_path.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/errors.h"
#include "common/output.h"

namespace orvane {

namespace {

// The kernel's own limit on links in one path lookup.
constexpr int kMaxLinks = 40;
// Room kept for the temporary file's prefix and suffix within NAME_MAX.
constexpr std::size_t kMaxTempBase = 200;

std::string baseOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

Status openFailure(const std::string &path, const std::string &reason) {
  return Status::failure("open " + path + ": " + reason);
}

bool hasEffectiveCapability(unsigned cap) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0)
    return false;
  return (data[cap / 32].effective >> (cap % 32) & 1) != 0;
}

// Whether `id` (as stat shows it here) is one of the ids this process's user
// namespace maps; outside a user namespace every id is. An unmapped id shows
// as the overflow id, and a capability never reaches a file owned by one.
bool idMapped(const char *mapFile, unsigned long id) {
  std::FILE *f = std::fopen(mapFile, "re");
  if (f == nullptr)
    return true; // no user namespaces here
  bool mapped = false;
  unsigned long inside = 0, outside = 0, count = 0;
  while (!mapped && std::fscanf(f, "%lu %lu %lu", &inside, &outside, &count) == 3)
    mapped = id >= inside && id - inside < count;
  std::fclose(f);
  return mapped;
}

// In a sticky directory (as /tmp, mode 1777) writing the directory is not
// enough to rename over a file in it: the kernel asks that the renaming
// process own the file or the directory, or hold CAP_FOWNER over the
// file's owner and group (fs/namei.c, check_sticky). A save would make its
// new file and write it, and fail only at the rename, losing the run.
bool stickyDirectoryForbidsReplacing(const struct stat &dir, const struct stat &file) {
  if ((dir.st_mode & S_ISVTX) == 0)
    return false;
  uid_t me = ::geteuid(); // the file system uid, unless setfsuid(2) changed it
  if (file.st_uid == me || dir.st_uid == me)
    return false;
  return !(hasEffectiveCapability(CAP_FOWNER) && idMapped("/proc/self/uid_map", file.st_uid) &&
           idMapped("/proc/self/gid_map", file.st_gid));
}

} // namespace

const char *notAListReason(mode_t mode) {
  if (S_ISDIR(mode))
    return "is a directory";
  if (S_ISFIFO(mode))
    return "is a named pipe, not a list file";
  if (S_ISSOCK(mode))
    return "is a socket, not a list file";
  return nullptr;
}

std::string directoryOf(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos)
    return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string followLinks(const std::string &path) {
  std::string current = path;
  for (int hops = 0; hops < kMaxLinks; hops++) {
    struct stat st {};
    if (::lstat(current.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
      return current;
    std::string target(static_cast<std::size_t>(st.st_size > 0 ? st.st_size : PATH_MAX), '\0');
    ssize_t n = ::readlink(current.c_str(), target.data(), target.size());
    if (n < 0)
      return current;
    target.resize(static_cast<std::size_t>(n));
    if (target.empty() || target[0] == '/' || current.find('/') == std::string::npos)
      current = target;
    else
      current = directoryOf(current) + "/" + target;
  }
  return current; // a loop: the next system call says ELOOP
}

std::optional<FileIdentity> identifyFile(const std::string &path) {
  std::string target = followLinks(path);
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0)
    return FileIdentity{st.st_dev, st.st_ino, {}};
  if (::stat(directoryOf(target).c_str(), &st) == 0)
    return FileIdentity{st.st_dev, st.st_ino, baseOf(target)};
  return std::nullopt;
}

int createSaveFile(const std::string &target, std::string &tempPath) {
  static constexpr char kLetters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string base = baseOf(target).substr(0, kMaxTempBase);
  for (int tries = 0; tries < 100; tries++) {
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != static_cast<ssize_t>(sizeof random))
      return -1;
    std::string suffix;
    for (unsigned char r : random)
      suffix += kLetters[r % (sizeof kLetters - 1)];
    tempPath = directoryOf(target) + "/." + base + ".orvane-" + suffix;
    // Mode 0666 through the umask, as any new file gets; a save of an
    // existing list copies that list's mode over it afterwards.
    int fd = ::open(tempPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  errno = EEXIST;
  return -1;
}

namespace {

// The file's attributes as statx(2) gives them (STATX_ATTR_*); 0 when it
// cannot say.
std::uint64_t statxAttributes(const std::string &path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), 0, STATX_BASIC_STATS, &st) != 0)
    return 0;
  return st.stx_attributes & st.stx_attributes_mask;
}

// A save renames a new file over the list: a list that is a mount point
// of its own (a file bind-mounted into a container) or may only be
// appended to refuses that at the end of the run, with its work.
Status checkReplaceable(const std::string &path, const std::string &target) {
  std::uint64_t attrs = statxAttributes(target);
  if ((attrs & STATX_ATTR_MOUNT_ROOT) != 0)
    return Status::failure("write " + path + ": " + errorText(EBUSY) +
                           " (the list is a mount point, such as a file bind-mounted into a "
                           "container; a save renames a new file over the list, which a mount "
                           "point refuses: mount the directory that holds it instead)");
  if ((attrs & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0)
    return Status::failure("write " + path + ": " + errorText(EPERM) + " (the list is " +
                           ((attrs & STATX_ATTR_IMMUTABLE) != 0 ? "immutable (chattr +i)"
                                                                : "append-only (chattr +a)") +
                           ": a save replaces the list by renaming a new file over it)");
  return {};
}

} // namespace

Status checkDirectoryReplaceable(const std::string &path, const std::string &target) {
  if (std::uint64_t attrs = statxAttributes(directoryOf(target));
      (attrs & (STATX_ATTR_APPEND | STATX_ATTR_IMMUTABLE)) != 0)
    return Status::failure("write " + path + ": " + errorText(EPERM) + " (its directory " +
                           directoryOf(target) + " is " +
                           ((attrs & STATX_ATTR_IMMUTABLE) != 0 ? "immutable" : "append-only") +
                           " (chattr +" + ((attrs & STATX_ATTR_IMMUTABLE) != 0 ? "i" : "a") +
                           "): a save replaces the list by renaming a new file over it)");
  return {};
}

Status checkListWritable(const std::string &path) {
  if (path.empty())
    return openFailure(path, errorText(ENOENT));
  std::string target = followLinks(path);
  struct stat st {};
  bool exists = ::stat(target.c_str(), &st) == 0;
  if (exists) {
    if (const char *reason = notAListReason(st.st_mode))
      return openFailure(path, reason);
    // What the writer would refuse: a file (or device) it may not write.
    if (::access(target.c_str(), W_OK) != 0)
      return openFailure(path, errorText(errno));
    if (!S_ISREG(st.st_mode))
      return {}; // a device is written in place
    if (Status replaceable = checkReplaceable(path, target); !replaceable.ok())
      return replaceable;
    struct stat dir {};
    if (::stat(directoryOf(target).c_str(), &dir) == 0 && stickyDirectoryForbidsReplacing(dir, st))
      return Status::failure("write " + path + ": " + errorText(EPERM) +
                             " (in a sticky directory only the owner of the list or of the "
                             "directory may replace the list)");
  } else if (errno != ENOENT) {
    return openFailure(path, errorText(errno));
  }
  if (Status dir = checkDirectoryReplaceable(path, target); !dir.ok())
    return dir;
  // The save creates its new file beside the list: try exactly that, and
  // give it the list's owner and group as the save would.
  std::string temp;
  int fd = createSaveFile(target, temp);
  if (fd < 0)
    return openFailure(path, errorText(errno));
  FileOwner owner = exists ? keepOwnership(fd, st) : FileOwner{};
  ::close(fd);
  ::unlink(temp.c_str());
  if (exists)
    return checkOwnershipKept(path, st, owner);
  return {};
}

FileOwner keepOwnership(int fd, const struct stat &list) {
  FileOwner now{::geteuid(), ::getegid()};
  struct stat st {};
  if (::fstat(fd, &st) == 0)
    now = {st.st_uid, st.st_gid};
  // Each apart: fchown(2) fails whole when either part is refused, and a
  // user may well set the group (one it is in) but not the owner (only root
  // gives a file away). Owner first: a change of owner clears set-id bits,
  // which the caller's chmod then restores.
  if (now.Uid != list.st_uid && ::fchown(fd, list.st_uid, static_cast<gid_t>(-1)) == 0)
    now.Uid = list.st_uid;
  if (now.Gid != list.st_gid && ::fchown(fd, static_cast<uid_t>(-1), list.st_gid) == 0)
    now.Gid = list.st_gid;
  return now;
}

Status checkOwnershipKept(const std::string &path, const struct stat &list, FileOwner saved) {
  auto bits = [&list](int shift) { return (list.st_mode >> shift) & 7; };
  const unsigned mode = list.st_mode & 07777;
  // The old owner then has only what the list's group has; a shared list's
  // owner is in its group, so the mode counts on the owner only when it
  // gives the owner more or less than the group.
  if (saved.Uid != list.st_uid && bits(6) != bits(3))
    return Status::failure(format(
        "error: %s: saved by this user, the list would belong to uid %lu instead of uid %lu, "
        "who would lose what mode %04o gives the owner; nothing was checked or written. Run as "
        "uid %lu or as root.",
        path.c_str(), static_cast<unsigned long>(saved.Uid),
        static_cast<unsigned long>(list.st_uid), mode, static_cast<unsigned long>(list.st_uid)));
  // A new group changes access only when the group's bits differ from
  // everyone else's: 0644 can go to any group, 0660 cannot.
  if (saved.Gid != list.st_gid && bits(3) != bits(0))
    return Status::failure(format(
        "error: %s: saved by this user, the list would lose its group %lu (this user is not in "
        "it) for group %lu, and with it what mode %04o gives that group; nothing was checked "
        "or written. Run as a member of group %lu or as root.",
        path.c_str(), static_cast<unsigned long>(list.st_gid),
        static_cast<unsigned long>(saved.Gid), mode, static_cast<unsigned long>(list.st_gid)));
  return {};
}

} // namespace orvane

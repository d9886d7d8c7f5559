// The open-file limit and the descriptors already open, from the kernel.

#include "resolve/descriptor_room.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <string_view>
#include <sys/resource.h>

#include "resolve/host_lookup.h"
#include "resolve/resolver_address.h"

namespace orvane {
namespace {

// Besides each engine's ring or epoll set (one at a time: a ring that fails
// its set-up is gone before epoll is tried): a list file while it is
// written, and slack for descriptors the C library opens on its own.
constexpr std::uint64_t kReserve = 7;

// A new descriptor takes the lowest free number, and fails once that number
// would reach the limit: only descriptors below the limit take room.
std::uint64_t countOpenBelow(std::uint64_t limit) {
  std::uint64_t open = 0;
  if (DIR *dir = ::opendir("/proc/self/fd")) {
    int own = ::dirfd(dir);
    while (dirent *entry = ::readdir(dir)) {
      std::string_view name = entry->d_name;
      std::uint64_t fd = 0;
      auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), fd);
      if (ec == std::errc{} && end == name.data() + name.size() && fd < limit &&
          fd != static_cast<std::uint64_t>(own))
        open++;
    }
    ::closedir(dir);
    return open;
  }
  // No /proc (a bare chroot): ask about every number. The cap keeps this to
  // a few milliseconds under a limit of a million; descriptors that high are
  // rare enough to ignore.
  for (std::uint64_t fd = 0; fd < std::min<std::uint64_t>(limit, 65536); fd++)
    if (::fcntl(static_cast<int>(fd), F_GETFD) >= 0)
      open++;
  return open;
}

} // namespace

DescriptorRoom measureDescriptorRoom(const std::vector<std::string> &resolvers,
                                     std::uint64_t engines) {
  engines = std::max<std::uint64_t>(engines, 1);
  DescriptorRoom room;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) {
    room.Limit = room.Sockets = UINT64_MAX;
    return room;
  }
  room.Limit = lim.rlim_cur;
  room.Open = countOpenBelow(room.Limit);
  bool hostNames = std::any_of(resolvers.begin(), resolvers.end(), [](const std::string &entry) {
    return parseResolverEntry(entry).Kind == ResolverTarget::Type::HostName;
  });
  // Per engine: its ring or epoll set, and the lookups' eventfd.
  room.Reserved = kReserve + engines * (hostNames ? 2 : 1);
  std::uint64_t left = room.Limit - std::min(room.Limit, room.Open + room.Reserved);
  if (hostNames) {
    // Each engine starts min(its slots, kMaxLookupThreads) threads, each
    // with kDescriptorsPerLookupThread of its own: up to that many threads
    // in all, each slot costs a thread's share too.
    constexpr std::uint64_t perThread = kDescriptorsPerLookupThread;
    const std::uint64_t most = engines * kMaxLookupThreads;
    std::uint64_t threads = most;
    if (left >= most + most * perThread) {
      left -= most * perThread;
    } else {
      left /= 1 + perThread; // slots and threads alike
      threads = left;
    }
    // With no room for a socket, the first one would still need its thread.
    room.Reserved += std::max<std::uint64_t>(threads, 1) * perThread;
  }
  room.Sockets = left;
  return room;
}

} // namespace orvane

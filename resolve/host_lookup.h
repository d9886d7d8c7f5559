#pragma once
// Name resolution of host-name resolver entries, off the event loop: a small
// pool of threads runs the system's blocking lookup and posts each result
// back through an eventfd that the engine watches.

#include <cstdint>
#include <memory>
#include <string>
#include <sys/socket.h>
#include <vector>

namespace orvane {

struct LookupResult {
  std::uint64_t Tag = 0; // the caller's, returned unchanged
  bool Ok = false;
  sockaddr_storage Address{};
  socklen_t AddressLength = 0;
};

// Most lookup threads an engine starts. Each holds a few descriptors of its
// own while it looks up (configuration files, a socket to the system's
// resolver), which the open-file limit must leave room for.
inline constexpr unsigned kMaxLookupThreads = 32;
inline constexpr unsigned kDescriptorsPerLookupThread = 3;

class HostLookup {
public:
  // Starts `threads` lookup threads (at least one). Null, with `error` set
  // ("eventfd: <reason>", "thread: <reason>"), when the eventfd or the first
  // thread cannot be made; fewer threads than asked are not an error.
  static std::unique_ptr<HostLookup> start(unsigned threads, std::string &error);
  // Threads blocked in a lookup cannot be interrupted: they are left to
  // finish on their own and drop their result.
  ~HostLookup();
  HostLookup(const HostLookup &) = delete;
  HostLookup &operator=(const HostLookup &) = delete;

  // Readable when results are waiting.
  int eventFd() const;
  // Queues a lookup of `host`, port 53. A lookup still queued when
  // `deadlineNs` (monotonic) has passed is skipped and reported as failed.
  void submit(const std::string &host, std::uint64_t tag, std::int64_t deadlineNs);
  // Moves the finished results into `out` (cleared first). Throws
  // std::bad_alloc when memory ran out on a lookup thread, so the result
  // of some lookup is lost.
  void collect(std::vector<LookupResult> &out);

private:
  HostLookup();
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace orvane

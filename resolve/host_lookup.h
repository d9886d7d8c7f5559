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

class HostLookup {
public:
  explicit HostLookup(unsigned threads);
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
  // Moves the finished results into `out` (cleared first).
  void collect(std::vector<LookupResult> &out);

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace orvane

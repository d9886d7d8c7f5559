#pragma once
// How many attempts the open-file limit lets the engine keep in flight:
// every attempt holds a socket, and the run needs a few descriptors besides.

#include <cstdint>

#include <string>
#include <vector>

namespace orvane {

struct DescriptorRoom {
  std::uint64_t Limit = 0;    // the soft open-file limit (RLIMIT_NOFILE)
  std::uint64_t Open = 0;     // descriptors open now, below that limit
  std::uint64_t Reserved = 0; // kept for what the run opens besides sockets
  std::uint64_t Sockets = 0;  // the most attempts in flight: what is left, or 0
};

// Measures the room now for a run on `engines` engines (at least 1). Each
// attempt's socket is a descriptor on epoll, and a slot of io_uring's file
// table on io_uring, whose size the same limit bounds; so one room serves
// both. Reserved covers each engine's ring or epoll set, a list file while
// it is written, a little for the C library, and, when some entry of
// `resolvers` is a host name, each engine's eventfd and its lookup
// threads' own descriptors (fewer threads when the room is small, as an
// engine starts no more threads than it has slots). When the limit cannot
// be read, Sockets is UINT64_MAX: there is nothing to fit.
DescriptorRoom measureDescriptorRoom(const std::vector<std::string> &resolvers,
                                     std::uint64_t engines = 1);

} // namespace orvane

#pragma once
// How the engine's attempts reach the network: a connected UDP socket per
// attempt, one query datagram out, datagrams in until the engine is done or
// the attempt's deadline passes. Two implementations: io_uring, which
// batches every step of many attempts into few system calls, and epoll, for
// systems where io_uring is not available (old kernels, container filters).

#include <cerrno>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <sys/socket.h>

namespace orvane {

// Why an attempt failed, for the per-resolver report and the window: only
// a missing reply says a resolver may be dropping what we send.
enum class AttemptFailure : std::uint8_t {
  Timeout,     // no reply before the deadline
  Unreachable, // an ICMP error: nothing listens there, or no route
  Local,       // this system's socket, connect or send failed
};

// Errors that an ICMP message from the path or the resolver's host
// reports on a connected UDP socket.
inline bool unreachable(int error) {
  return error == ECONNREFUSED || error == EHOSTUNREACH || error == ENETUNREACH ||
         error == EHOSTDOWN;
}

// What a transport reports back, on the engine's thread, from inside wait().
class TransportEvents {
public:
  virtual ~TransportEvents() = default;
  // A datagram arrived on the slot's socket, cut to 512 bytes. The engine
  // answers with readMore() to keep reading, or close() when done.
  virtual void datagram(std::uint32_t slot, std::span<const std::uint8_t> bytes) = 0;
  // The attempt failed: socket, connect or send error, ICMP error, or the
  // deadline passed. Its socket is already closed.
  virtual void failed(std::uint32_t slot, AttemptFailure why) = 0;
  // The descriptor `fd`, passed to wait(), is readable.
  virtual void readable(int fd) = 0;
};

class Transport {
public:
  virtual ~Transport() = default;
  // Starts an attempt on `slot` (one at a time per slot): socket, connect to
  // `address`, send `query` (which must stay unchanged until the attempt
  // ends), then read until `deadlineNs` (monotonic). Returns false when the
  // attempt failed at once (nothing is left open); later failures come
  // through wait().
  virtual bool start(std::uint32_t slot, const sockaddr_storage &address, socklen_t length,
                     std::span<const std::uint8_t> query, std::int64_t deadlineNs) = 0;
  // Keeps reading on the slot's socket under the same deadline.
  virtual void readMore(std::uint32_t slot) = 0;
  // Ends the slot's attempt and closes its socket.
  virtual void close(std::uint32_t slot) = 0;
  // Waits for events until `wakeAtNs` (monotonic; negative: no limit of the
  // caller's own) and reports them. `watchFd` (or -1) is a descriptor whose
  // readability is reported. Returns false when waiting itself failed or
  // the transport is broken().
  virtual bool wait(std::int64_t wakeAtNs, int watchFd, TransportEvents &events) = 0;
  virtual bool isUring() const = 0;
  // True once the transport could not hand a step of some attempt to the
  // system (a submission the kernel refused): attempts under way may never
  // report again, so the event loop must end. start() fails from then on.
  virtual bool broken() const = 0;
};

// An io_uring transport for `slots` slots, or null when the system does not
// offer io_uring (or the features it needs); `error` then says why, in the
// form "io_uring: <reason>".
std::unique_ptr<Transport> makeUringTransport(std::uint32_t slots, std::string &error);
// An epoll transport, or null with `error` ("epoll: <reason>") when the
// epoll set cannot be made.
std::unique_ptr<Transport> makeEpollTransport(std::uint32_t slots, std::string &error);

} // namespace orvane

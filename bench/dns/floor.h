#pragma once
// What the floor benchmark's phases share: the target, the per-phase result,
// the CPU and wall meter, and the one-second tick that bounds every phase.

#include <csignal>
#include <cstdint>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <vector>

#include "common/clock.h"

namespace floor_bench {

// Seconds since the phase began, counted by a SIGALRM interval timer; a
// phase stops starting exchanges once it reaches the phase's limit, and an
// exchange still unanswered one to two ticks after it began counts failed.
extern volatile std::sig_atomic_t ticks;

inline double toUs(const timeval &tv) {
  return static_cast<double>(tv.tv_sec) * 1e6 + static_cast<double>(tv.tv_usec);
}

// CPU (user + system, of the whole process, the kernel's workers for it
// included) and wall time per operation since construction.
class Meter {
public:
  Meter() {
    ::getrusage(RUSAGE_SELF, &start_);
    wallStart_ = orvane::monotonicNs();
  }
  double cpuUs(long count) const {
    rusage end{};
    ::getrusage(RUSAGE_SELF, &end);
    return (toUs(end.ru_utime) + toUs(end.ru_stime) - toUs(start_.ru_utime) -
            toUs(start_.ru_stime)) /
           static_cast<double>(count > 0 ? count : 1);
  }
  double wallUs(long count) const {
    return static_cast<double>(orvane::monotonicNs() - wallStart_) / 1e3 /
           static_cast<double>(count > 0 ? count : 1);
  }

private:
  rusage start_{};
  std::int64_t wallStart_ = 0;
};

struct Target {
  sockaddr_storage address{};
  socklen_t length = 0;
};

struct Result {
  long exchanges = 0, failed = 0;
  double cpuUs = 0, wallUs = 0;
};

using Queries = std::vector<std::vector<std::uint8_t>>;

// True for a reply to `query`: its ID, and NOERROR or NXDOMAIN.
inline bool answers(const std::uint8_t *reply, long length, const std::vector<std::uint8_t> &query) {
  if (length < 12 || reply[0] != query[0] || reply[1] != query[1])
    return false;
  int rcode = reply[3] & 0x0F;
  return rcode == 0 || rcode == 3;
}

// `count` exchanges through io_uring, `window` at a time, each socket,
// connect, send, recv and close as ring operations on direct descriptors;
// stops starting exchanges after `seconds`. False, with `error` set, when
// the system offers no ring that can do this.
bool ringExchange(const Target &to, const Queries &queries, long count, std::size_t window,
                  int seconds, Result &result, std::string &error);

} // namespace floor_bench

// The floor of one new connected UDP socket per attempt: the exchange the
// engine makes for every name (socket, connect, send, recv, close), done
// with nothing else around it, so bench/dns/run.sh can state orvane's CPU
// per name as a multiple of what the kernel itself asks for it. Not a test:
// run.sh starts it against its own server on loopback, inside its own
// network namespace.
//
//   dns_floor ADDRESS NAMES [COUNT] [SECONDS] [RING_WINDOW]
//
// Sends an A query for each line of NAMES in turn (over again from the top
// when COUNT is larger) to port 53 of ADDRESS (IPv4 or IPv6 literal), in
// four phases, each COUNT (default 50000) rounds, each stopped early after
// SECONDS (default 20): exchanges with plain blocking system calls one at a
// time; the same with 64 sockets open at once; socket+connect+close rounds
// with no traffic; and exchanges through io_uring (ring_floor.cpp),
// RING_WINDOW (default 1000) in flight. Prints one line:
//
//   exchanges=N failed=F cpu_us=C wall_us=W window_cpu_us=C64
//   window_wall_us=W64 setup_cpu_us=X ring_exchanges=RN ring_failed=RF
//   ring_window=K ring_cpu_us=RC ring_wall_us=RW
//
// C and W: CPU (user + system) and wall microseconds per exchange, one at a
// time; C64 and W64: the same, 64 at a time; X: CPU microseconds per
// socket+connect+close round; N and F count both plain exchange phases. RN,
// RF, RC and RW: the same for the ring phase, K its window; without a
// usable io_uring the ring fields are left out and the reason goes to
// stderr. A reply counts when it carries the query's ID and NOERROR or
// NXDOMAIN; an exchange with no reply within one to two seconds counts as
// failed. Exits 1 when 1% or more of all exchanges failed.

#include <arpa/inet.h>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <netinet/in.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "bench/dns/floor.h"
#include "common/clock.h"
#include "resolve/wire.h"

namespace floor_bench {
volatile std::sig_atomic_t ticks = 0;
} // namespace floor_bench

namespace {

using namespace floor_bench;

// A blocking recv whose reply was lost would wait for ever; a coarse
// interval timer interrupts it instead of a per-socket receive timeout,
// which would add a system call to every exchange.
void onTick(int) { ticks = ticks + 1; }

// Reads the reply to `query` on `fd`: true for its ID with NOERROR or
// NXDOMAIN, false for an error or no reply within one to two seconds.
bool awaitReply(int fd, const std::vector<std::uint8_t> &query) {
  std::uint8_t reply[512];
  int waited = 0;
  for (int seen = ticks;;) {
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    if (n < 0 && errno == EINTR) {
      if (ticks != seen && ++waited >= 2)
        return false;
      seen = ticks;
      continue;
    }
    if (n < 0)
      return false; // an ICMP error: nothing listens there
    if (n >= 12 && reply[0] == query[0] && reply[1] == query[1])
      return answers(reply, n, query);
  }
}

// `count` exchanges, `window` sockets at a time: each group is opened,
// connected and sent in turn, then read and closed in turn. A window of one
// is the plain loop, which sleeps in every recv; a wider one finds most
// replies already queued, so it shows the system calls without the wake-ups.
Result exchange(const Target &to, const Queries &queries, long count,
                std::size_t window, int seconds) {
  Result r;
  std::vector<int> fds(window);
  std::vector<const std::vector<std::uint8_t> *> sent(window);
  ticks = 0;
  Meter meter;
  while (r.exchanges < count && ticks < seconds) {
    std::size_t open = 0;
    for (; open < window && r.exchanges < count; r.exchanges++) {
      const auto &q = queries[static_cast<std::size_t>(r.exchanges) % queries.size()];
      int fd = ::socket(to.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
      if (fd < 0 ||
          ::connect(fd, reinterpret_cast<const sockaddr *>(&to.address), to.length) != 0 ||
          ::send(fd, q.data(), q.size(), 0) != static_cast<ssize_t>(q.size())) {
        r.failed++;
        if (fd >= 0)
          ::close(fd);
        continue;
      }
      fds[open] = fd;
      sent[open++] = &q;
    }
    for (std::size_t i = 0; i < open; i++) {
      r.failed += awaitReply(fds[i], *sent[i]) ? 0 : 1;
      ::close(fds[i]);
    }
  }
  r.cpuUs = meter.cpuUs(r.exchanges);
  r.wallUs = meter.wallUs(r.exchanges);
  return r;
}

constexpr std::size_t kWindow = 64;

int usage() {
  std::fputs("usage: dns_floor ADDRESS NAMES [COUNT] [SECONDS] [RING_WINDOW]\n", stderr);
  return 2;
}

} // namespace

int main(int argc, char **argv) {
  if (argc < 3 || argc > 6)
    return usage();
  Target to;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&to.address);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&to.address);
  if (::inet_pton(AF_INET, argv[1], &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    to.length = sizeof(sockaddr_in);
  } else if (::inet_pton(AF_INET6, argv[1], &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(53);
    to.length = sizeof(sockaddr_in6);
  } else {
    std::fprintf(stderr, "dns_floor: %s is not an IP address\n", argv[1]);
    return 2;
  }
  long count = argc > 3 ? std::strtol(argv[3], nullptr, 10) : 50000;
  long seconds = argc > 4 ? std::strtol(argv[4], nullptr, 10) : 20;
  long ringWindow = argc > 5 ? std::strtol(argv[5], nullptr, 10) : 1000;
  if (count < 1 || seconds < 1 || seconds > 3600 || ringWindow < 1 || ringWindow > 10000)
    return usage();

  // Every query is built before the clock starts: only the exchange counts.
  std::ifstream in(argv[2]);
  if (!in) {
    std::fprintf(stderr, "dns_floor: cannot read %s\n", argv[2]);
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> queries;
  std::string line;
  std::uint16_t id = 1;
  while (static_cast<long>(queries.size()) < count && std::getline(in, line)) {
    if (line.empty())
      continue;
    if (!orvane::isFullyQualified(line))
      line.push_back('.');
    std::vector<std::uint8_t> query;
    if (orvane::buildQuery(line, id++, orvane::kTypeA, query) == orvane::WireError::None)
      queries.push_back(std::move(query));
  }
  if (queries.empty()) {
    std::fprintf(stderr, "dns_floor: no usable names in %s\n", argv[2]);
    return 2;
  }

  struct sigaction action {};
  action.sa_handler = onTick; // no SA_RESTART: a blocked recv must return
  ::sigaction(SIGALRM, &action, nullptr);
  itimerval interval{{1, 0}, {1, 0}};
  ::setitimer(ITIMER_REAL, &interval, nullptr);

  auto limit = static_cast<int>(seconds);
  Result serial = exchange(to, queries, count, 1, limit);
  Result windowed = exchange(to, queries, count, kWindow, limit);

  long rounds = 0;
  ticks = 0;
  Meter setup;
  for (; rounds < count && ticks < limit; rounds++) {
    int fd = ::socket(to.address.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
      break;
    (void)::connect(fd, reinterpret_cast<const sockaddr *>(&to.address), to.length);
    ::close(fd);
  }

  Result ring;
  std::string ringError;
  bool ringRan = ringExchange(to, queries, count, static_cast<std::size_t>(ringWindow), limit,
                              ring, ringError);

  char out[512];
  int n = std::snprintf(out, sizeof out,
                        "exchanges=%ld failed=%ld cpu_us=%.2f wall_us=%.2f window_cpu_us=%.2f "
                        "window_wall_us=%.2f setup_cpu_us=%.2f",
                        serial.exchanges + windowed.exchanges, serial.failed + windowed.failed,
                        serial.cpuUs, serial.wallUs, windowed.cpuUs, windowed.wallUs,
                        setup.cpuUs(rounds));
  if (ringRan)
    n += std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n),
                       " ring_exchanges=%ld ring_failed=%ld ring_window=%ld ring_cpu_us=%.2f "
                       "ring_wall_us=%.2f",
                       ring.exchanges, ring.failed, ringWindow, ring.cpuUs, ring.wallUs);
  else
    std::fprintf(stderr, "dns_floor: no io_uring phase (%s)\n", ringError.c_str());
  std::printf("%s\n", out);
  long all = serial.exchanges + windowed.exchanges + ring.exchanges;
  long failed = serial.failed + windowed.failed + ring.failed;
  return all > 0 && failed * 100 < all ? 0 : 1;
}

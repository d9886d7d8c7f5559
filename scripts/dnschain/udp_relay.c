// Two small UDP stand-ins for the network between a DNS client and a server,
// for the test chain and the benchmarks (the kernel here has no netem):
//
//   udp_relay LISTEN_IP UPSTREAM_IP DELAY_MS [SLOW_PERCENT SLOW_MS]
//       forward queries to UPSTREAM_IP:53 and hold every reply DELAY_MS; with
//       SLOW_PERCENT (1-100) that share of the names is held SLOW_MS instead
//       (at most 60000), as a public resolver answers names whose servers
//       are dead only after seconds
//   udp_relay LISTEN_IP --silent               take queries, never answer
//
// A name is slow by a hash of its question name, lower-cased, so the same
// names are slow on every attempt and in every run, as a dead server stays
// dead, and about SLOW_PERCENT of any large list are.
//
// Both listen on port 53. The relay keeps one upstream socket and tells the
// replies apart by rewriting the DNS ID, so a thousand clients on a thousand
// ports cost it two sockets. It stops on SIGTERM or SIGINT and prints what it
// forwarded and dropped to stderr.
//
// Datagrams move in batches (recvmmsg, sendmmsg). With a system call per
// datagram, tens of thousands of queries a second made the relay the busiest
// process on a two-core machine, and a benchmark that holds replies back
// measured the relay's CPU rather than the round trip.
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum { kMaxDatagram = 4096, kQueueSlots = 16384, kIdSlots = 65536, kBatch = 64 };

static volatile sig_atomic_t stopping;
static void onSignal(int sig) { (void)sig; stopping = 1; }

static int64_t nowNs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (int64_t)ts.tv_sec * 1000000000 + ts.tv_nsec;
}

static int udpSocket(const char *ip, int port, int bindIt) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) {
    perror("socket");
    exit(1);
  }
  // A burst of 1000 queries overflows the default buffer; the relay must not
  // be the component that drops them.
  int size = 4 << 20;
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &size, sizeof size) != 0)
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  if (bindIt) {
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    if (inet_pton(AF_INET, ip, &sa.sin_addr) != 1) {
      fprintf(stderr, "udp_relay: bad address %s\n", ip);
      exit(2);
    }
    if (bind(fd, (struct sockaddr *)&sa, sizeof sa) != 0) {
      perror("udp_relay: bind");
      exit(1);
    }
  }
  return fd;
}

// Up to kBatch datagrams for one recvmmsg, with their senders.
struct Batch {
  struct mmsghdr msgs[kBatch];
  struct iovec iov[kBatch];
  struct sockaddr_in from[kBatch];
  unsigned char bytes[kBatch][kMaxDatagram];
};

static struct Batch in;

// Points every header at its own buffer and address again; a receive
// overwrites the lengths.
static void armBatch(struct Batch *b) {
  for (int i = 0; i < kBatch; i++) {
    b->iov[i] = (struct iovec){.iov_base = b->bytes[i], .iov_len = kMaxDatagram};
    b->msgs[i].msg_hdr = (struct msghdr){.msg_name = &b->from[i],
                                         .msg_namelen = sizeof b->from[i],
                                         .msg_iov = &b->iov[i],
                                         .msg_iovlen = 1};
  }
}

// Sends msgs[0..n); a datagram the kernel refuses is counted and skipped.
static void sendAll(int fd, struct mmsghdr *msgs, int n, long *sent, long *dropped) {
  int k = 0;
  while (k < n) {
    int r = sendmmsg(fd, msgs + k, (unsigned)(n - k), 0);
    if (r < 0) {
      if (errno == EINTR)
        continue;
      (*dropped)++;
      k++;
    } else {
      *sent += r;
      k += r;
    }
  }
}

static int runSilent(int fd) {
  long taken = 0;
  while (!stopping) {
    armBatch(&in);
    int n = recvmmsg(fd, in.msgs, kBatch, MSG_WAITFORONE, NULL);
    if (n > 0)
      taken += n;
  }
  fprintf(stderr, "udp_relay: silent, %ld queries taken\n", taken);
  return 0;
}

// One query on its way: who asked, and under which ID.
struct Pending {
  struct sockaddr_in client;
  uint16_t clientId;
  int inUse;
  int slow; // its reply goes to the slow queue
  int64_t sentNs;
};

// Whether the query in buf[0..len) asks for one of the slow names: FNV-1a
// over its question name, lower-cased, modulo 100 under the share. A
// question that cannot be read is fast.
static int isSlow(const unsigned char *buf, unsigned len, unsigned percent) {
  if (percent == 0)
    return 0;
  uint32_t h = 2166136261u;
  unsigned at = 12;
  while (at < len && buf[at] != 0) {
    unsigned label = buf[at];
    if (label > 63 || at + 1 + label > len)
      return 0;
    for (unsigned i = 0; i <= label; i++) {
      unsigned char c = buf[at + i];
      if (i > 0 && c >= 'A' && c <= 'Z')
        c = (unsigned char)(c - 'A' + 'a');
      h = (h ^ c) * 16777619u;
    }
    at += 1 + label;
  }
  if (at >= len)
    return 0;
  return h % 100 < percent;
}

// A whole number from min to max, or -1.
static long number(const char *text, long min, long max) {
  char *end;
  errno = 0;
  long v = strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != 0 || v < min || v > max)
    return -1;
  return v;
}

// One reply being held back. Every reply of a queue is held for the same
// time, so each queue is in release order and a ring buffer serves as its
// timer: one queue for the fast names, one for the slow.
struct Held {
  struct sockaddr_in client;
  int64_t releaseNs;
  uint16_t len;
  unsigned char bytes[kMaxDatagram];
};

struct Queue {
  struct Held slots[kQueueSlots];
  unsigned head, count;
  int64_t delayNs;
};

static struct Pending pending[kIdSlots];
static struct Queue queues[2]; // fast, slow
static struct mmsghdr out[kBatch];
static struct iovec outIov[kBatch];

int main(int argc, char **argv) {
  if (argc == 3 && strcmp(argv[2], "--silent") == 0) {
    // Without SA_RESTART a signal ends the blocking receive.
    struct sigaction sa = {.sa_handler = onSignal};
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    return runSilent(udpSocket(argv[1], 53, 1));
  }
  if (argc != 4 && argc != 6) {
    fprintf(stderr,
            "usage: udp_relay LISTEN_IP (UPSTREAM_IP DELAY_MS [SLOW_PERCENT SLOW_MS] | --silent)\n");
    return 2;
  }
  long delayMs = number(argv[3], 0, 60000), slowPercent = 0, slowMs = 0;
  if (argc == 6) {
    slowPercent = number(argv[4], 1, 100);
    slowMs = number(argv[5], 0, 60000);
  }
  if (delayMs < 0 || slowPercent < 0 || slowMs < 0) {
    fprintf(stderr, "udp_relay: DELAY_MS and SLOW_MS must be 0 to 60000, SLOW_PERCENT 1 to 100\n");
    return 2;
  }
  struct sigaction sa = {.sa_handler = onSignal};
  sigaction(SIGTERM, &sa, NULL);
  sigaction(SIGINT, &sa, NULL);

  int front = udpSocket(argv[1], 53, 1);
  int back = udpSocket(NULL, 0, 0);
  struct sockaddr_in upstream = {.sin_family = AF_INET, .sin_port = htons(53)};
  if (inet_pton(AF_INET, argv[2], &upstream.sin_addr) != 1) {
    fprintf(stderr, "udp_relay: bad address %s\n", argv[2]);
    return 2;
  }
  if (connect(back, (struct sockaddr *)&upstream, sizeof upstream) != 0) {
    perror("udp_relay: connect");
    return 1;
  }
  queues[0].delayNs = (int64_t)delayMs * 1000000;
  queues[1].delayNs = (int64_t)slowMs * 1000000;

  uint16_t nextId = 0;
  long forwarded = 0, answered = 0, dropped = 0;

  while (!stopping) {
    // Replies due: back to their clients, a batch per call.
    int64_t now = nowNs();
    for (int q = 0; q < 2; q++) {
      struct Queue *Q = &queues[q];
      while (Q->count > 0 && Q->slots[Q->head].releaseNs <= now) {
        int n = 0;
        while (n < kBatch && Q->count > 0 && Q->slots[Q->head].releaseNs <= now) {
          struct Held *h = &Q->slots[Q->head];
          outIov[n] = (struct iovec){.iov_base = h->bytes, .iov_len = h->len};
          out[n].msg_hdr = (struct msghdr){.msg_name = &h->client,
                                           .msg_namelen = sizeof h->client,
                                           .msg_iov = &outIov[n],
                                           .msg_iovlen = 1};
          n++;
          Q->head = (Q->head + 1) % kQueueSlots;
          Q->count--;
        }
        sendAll(front, out, n, &answered, &dropped);
      }
    }
    // To the nanosecond: poll's whole milliseconds would hold a reply up
    // to a millisecond past its time whenever no other datagram wakes the
    // relay, so the delay would depend on how the client spaces its
    // queries.
    struct timespec wait = {0, 0}, *waitFor = NULL;
    int64_t next = INT64_MAX;
    for (int q = 0; q < 2; q++)
      if (queues[q].count > 0 && queues[q].slots[queues[q].head].releaseNs < next)
        next = queues[q].slots[queues[q].head].releaseNs;
    if (next != INT64_MAX) {
      int64_t left = next - now;
      wait.tv_sec = left / 1000000000;
      wait.tv_nsec = left % 1000000000;
      waitFor = &wait;
    }
    struct pollfd fds[2] = {{.fd = front, .events = POLLIN}, {.fd = back, .events = POLLIN}};
    if (ppoll(fds, 2, waitFor, NULL) < 0) {
      if (errno == EINTR)
        continue;
      perror("udp_relay: ppoll");
      return 1;
    }
    // Queries: rename each to a free ID and pass them on at once.
    for (int round = 0; (fds[0].revents & POLLIN) && round < 4; round++) {
      armBatch(&in);
      int got = recvmmsg(front, in.msgs, kBatch, MSG_DONTWAIT, NULL);
      if (got <= 0)
        break;
      // A slot still in use after 10 s belongs to a query whose reply was
      // lost; it may be taken over.
      int64_t t = nowNs();
      int n = 0;
      for (int i = 0; i < got; i++) {
        unsigned char *buf = in.bytes[i];
        unsigned len = in.msgs[i].msg_len;
        if (len < 12)
          continue;
        unsigned tries = 0;
        while (pending[nextId].inUse && t - pending[nextId].sentNs < 10000000000LL &&
               tries++ < kIdSlots)
          nextId++;
        struct Pending *p = &pending[nextId];
        p->client = in.from[i];
        p->clientId = (uint16_t)(buf[0] << 8 | buf[1]);
        p->inUse = 1;
        p->slow = isSlow(buf, len, (unsigned)slowPercent);
        p->sentNs = t;
        buf[0] = (unsigned char)(nextId >> 8);
        buf[1] = (unsigned char)(nextId & 0xff);
        nextId++;
        // The same header, now without the sender: the back socket is
        // connected.
        in.iov[i].iov_len = len;
        out[n].msg_hdr = (struct msghdr){.msg_iov = &in.iov[i], .msg_iovlen = 1};
        n++;
      }
      sendAll(back, out, n, &forwarded, &dropped);
      if (got < kBatch)
        break;
    }
    // Replies: give back the client's ID and queue them for release.
    for (int round = 0; (fds[1].revents & POLLIN) && round < 4; round++) {
      armBatch(&in);
      int got = recvmmsg(back, in.msgs, kBatch, MSG_DONTWAIT, NULL);
      if (got <= 0)
        break;
      int64_t t = nowNs();
      for (int i = 0; i < got; i++) {
        unsigned char *buf = in.bytes[i];
        unsigned len = in.msgs[i].msg_len;
        if (len < 12)
          continue;
        uint16_t id = (uint16_t)(buf[0] << 8 | buf[1]);
        struct Pending *p = &pending[id];
        if (!p->inUse)
          continue;
        p->inUse = 0;
        struct Queue *Q = &queues[p->slow];
        if (Q->count == kQueueSlots) {
          dropped++;
          continue;
        }
        struct Held *h = &Q->slots[(Q->head + Q->count) % kQueueSlots];
        h->client = p->client;
        h->releaseNs = t + Q->delayNs;
        h->len = (uint16_t)len;
        memcpy(h->bytes, buf, len);
        h->bytes[0] = (unsigned char)(p->clientId >> 8);
        h->bytes[1] = (unsigned char)(p->clientId & 0xff);
        Q->count++;
      }
      if (got < kBatch)
        break;
    }
  }
  fprintf(stderr, "udp_relay: %ld queries forwarded, %ld replies sent, %ld dropped\n", forwarded,
          answered, dropped);
  return 0;
}

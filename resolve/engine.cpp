// The check engine: each in-flight check is a small state machine in a slot;
// one epoll set and one deadline queue drive them all on one thread.

#include "resolve/engine.h"

#include <array>
#include <cassert>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "resolve/host_lookup.h"
#include "resolve/wire.h"

namespace orvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;
constexpr std::size_t kReceiveBytes = 512; // replies are read into 512 bytes: the rest is cut
constexpr std::uint64_t kLookupTag = ~std::uint64_t{0};
constexpr std::uint32_t kNone = ~std::uint32_t{0};

std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * kSecond + ts.tv_nsec;
}

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

class UniqueFd {
public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.fd_;
      other.fd_ = -1;
    }
    return *this;
  }
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0)
      ::close(fd_); // closing also drops the fd from the epoll set
    fd_ = -1;
  }

private:
  int fd_ = -1;
};

// Query IDs from the kernel's CSPRNG, drawn a block at a time: one system
// call serves 128 names.
class IdSource {
public:
  bool next(std::uint16_t &id) {
    if (pos_ + 2 > filled_ && !refill())
      return false;
    id = static_cast<std::uint16_t>(buf_[pos_] << 8 | buf_[pos_ + 1]);
    pos_ += 2;
    return true;
  }

private:
  bool refill() {
    filled_ = 0;
    pos_ = 0;
    while (filled_ < buf_.size()) {
      ssize_t n = ::getrandom(buf_.data() + filled_, buf_.size() - filled_, 0);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        return false;
      }
      filled_ += static_cast<std::size_t>(n);
    }
    return true;
  }
  std::array<std::uint8_t, 256> buf_{};
  std::size_t pos_ = 0;
  std::size_t filled_ = 0;
};

} // namespace

std::string_view verdictName(Verdict v) {
  switch (v) {
  case Verdict::Nxdomain:
    return "nxdomain";
  case Verdict::Valid:
    return "valid";
  case Verdict::Error:
    return "error";
  }
  return "error";
}

struct Engine::Impl {
  enum class Phase : std::uint8_t { Free, Lookup, Waiting };

  struct Slot {
    UniqueFd fd;
    std::vector<std::uint8_t> query; // reused: grows only for very long names
    std::int64_t deadline = 0;
    std::uint32_t generation = 0; // bumped per attempt: stale events are told apart
    std::uint32_t nameIndex = 0;
    std::uint32_t resolver = 0;
    std::uint32_t prev = kNone, next = kNone; // deadline queue links
    std::uint16_t id = 0;
    bool sendable = false; // the query encoded
    Phase phase = Phase::Free;
  };

  Impl(const Config &config, std::size_t slotCount) : slots(slotCount) {
    for (const std::string &entry : config.Resolvers)
      targets.push_back(parseResolverEntry(entry));
    // Timeout x 10^9 in signed 64-bit arithmetic, wrapping as such arithmetic
    // does: a huge Timeout may come out negative and so fail every attempt.
    std::uint64_t wrapped = static_cast<std::uint64_t>(config.Timeout) * std::uint64_t{kSecond};
    std::int64_t timeoutNs = static_cast<std::int64_t>(wrapped);
    failAll = timeoutNs < 0;
    attemptNs = timeoutNs == 0 ? 2 * kSecond : timeoutNs;

    free.reserve(slotCount);
    for (std::size_t i = slotCount; i-- > 0;) {
      slots[i].query.reserve(288);
      free.push_back(static_cast<std::uint32_t>(i));
    }
    epoll = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    bool anyHost = false;
    for (const auto &t : targets)
      anyHost |= t.kind == ResolverTarget::Kind::HostName;
    if (anyHost && epoll) {
      lookup = std::make_unique<HostLookup>(
          static_cast<unsigned>(std::min<std::size_t>(slotCount, 32)));
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kLookupTag;
      ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, lookup->eventFd(), &ev);
    }
  }

  std::vector<ResolverTarget> targets;
  std::int64_t attemptNs = 0; // dial timeout, and the write and read deadline
  bool failAll = false;       // negative timeout: every deadline is already past
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free;
  std::uint32_t timerHead = kNone, timerTail = kNone;
  std::size_t active = 0;
  UniqueFd epoll;
  std::unique_ptr<HostLookup> lookup;
  std::vector<LookupResult> lookupResults;
  IdSource ids;
  std::string fqdn;
  std::array<std::uint8_t, kReceiveBytes> receive{};
  std::span<const std::string_view> names;
  ResultSink *sink = nullptr;

  std::uint32_t indexOf(const Slot &s) const { return static_cast<std::uint32_t>(&s - slots.data()); }
  std::uint64_t tagOf(const Slot &s) const {
    return std::uint64_t{s.generation} << 32 | indexOf(s);
  }

  // Every attempt waits the same time, so deadlines come due in the order
  // attempts were queued: a FIFO list is a correct timer queue.
  void timerPush(Slot &s, std::int64_t deadline) {
    assert(s.prev == kNone && s.next == kNone && timerHead != indexOf(s));
    s.deadline = deadline;
    s.prev = timerTail;
    if (timerTail != kNone)
      slots[timerTail].next = indexOf(s);
    else
      timerHead = indexOf(s);
    timerTail = indexOf(s);
  }

  void timerRemove(Slot &s) {
    std::uint32_t self = indexOf(s);
    if (s.prev != kNone)
      slots[s.prev].next = s.next;
    else if (timerHead == self)
      timerHead = s.next;
    else
      return; // not queued
    if (s.next != kNone)
      slots[s.next].prev = s.prev;
    else
      timerTail = s.prev;
    s.prev = s.next = kNone;
  }

  void startCheck(std::uint32_t slotIndex, std::uint32_t nameIndex, std::int64_t now) {
    Slot &s = slots[slotIndex];
    s.nameIndex = nameIndex;
    s.resolver = 0;
    active++;
    std::string_view name = names[nameIndex];
    // One query, one ID, for every resolver of this name.
    s.sendable = false;
    if (ids.next(s.id)) {
      fqdn.assign(name);
      if (!isFullyQualified(fqdn))
        fqdn.push_back('.');
      s.sendable = buildQuery(fqdn, s.id, kTypeA, s.query) == WireError::None;
    }
    startAttempt(s, now);
  }

  // Tries resolvers from s.resolver on until one attempt is under way, or
  // ends the check with "error" when none is left.
  void startAttempt(Slot &s, std::int64_t now) {
    for (; s.resolver < targets.size(); s.resolver++) {
      const ResolverTarget &t = targets[s.resolver];
      if (failAll || !s.sendable || t.kind == ResolverTarget::Kind::Unusable)
        continue;
      s.generation++;
      if (t.kind == ResolverTarget::Kind::HostName) {
        s.phase = Phase::Lookup;
        std::int64_t deadline = saturatingAdd(now, attemptNs);
        lookup->submit(t.host, tagOf(s), deadline);
        timerPush(s, deadline);
        return;
      }
      if (openAndSend(s, t.address, t.addressLength, now))
        return;
    }
    finish(s, Verdict::Error);
  }

  bool openAndSend(Slot &s, const sockaddr_storage &address, socklen_t length,
                   std::int64_t now) {
    UniqueFd fd(::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0)
      return false;
    // The deadline counts from the instant the socket is open; it covers the
    // write and every read, and is never moved.
    ssize_t sent = ::send(fd.get(), s.query.data(), s.query.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(s.query.size()))
      return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = tagOf(s);
    if (::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0)
      return false;
    s.fd = std::move(fd);
    s.phase = Phase::Waiting;
    timerPush(s, saturatingAdd(now, attemptNs));
    return true;
  }

  void attemptFailed(Slot &s, std::int64_t now) {
    timerRemove(s);
    s.fd.reset();
    s.resolver++;
    startAttempt(s, now);
  }

  void finish(Slot &s, Verdict verdict) {
    timerRemove(s);
    s.fd.reset();
    s.phase = Phase::Free;
    s.generation++;
    free.push_back(indexOf(s));
    active--;
    sink->record(s.nameIndex, verdict);
  }

  void onReadable(Slot &s, std::int64_t now) {
    for (;;) {
      ssize_t n = ::recv(s.fd.get(), receive.data(), receive.size(), 0);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return;
        return attemptFailed(s, now); // ICMP error or other socket error
      }
      if (n < 12)
        return attemptFailed(s, now);
      ReplySummary reply;
      if (parseReply(std::span(receive.data(), static_cast<std::size_t>(n)), reply) !=
              WireError::None ||
          reply.TsigLast) // no key to verify it with
        return attemptFailed(s, now);
      if (reply.Id != s.id)
        continue; // not ours: keep reading under the same deadline
      if (reply.Rcode == 3)
        return finish(s, Verdict::Nxdomain);
      if (reply.Rcode == 0 && reply.AnswerCount > 0)
        return finish(s, Verdict::Valid);
      return attemptFailed(s, now); // indecisive: ask the next resolver
    }
  }

  void onLookups(std::int64_t now) {
    lookup->collect(lookupResults);
    for (const LookupResult &r : lookupResults) {
      Slot &s = slots[static_cast<std::uint32_t>(r.Tag)];
      if (s.generation != static_cast<std::uint32_t>(r.Tag >> 32) || s.phase != Phase::Lookup)
        continue; // the attempt already timed out
      timerRemove(s);
      if (!r.Ok || !openAndSend(s, r.Address, r.AddressLength, now))
        attemptFailed(s, now);
    }
  }

  void expire(std::int64_t now) {
    while (timerHead != kNone && slots[timerHead].deadline <= now)
      attemptFailed(slots[timerHead], now);
  }

  int waitMs(std::int64_t now) const {
    if (timerHead == kNone)
      return -1;
    std::int64_t left = slots[timerHead].deadline - now;
    if (left <= 0)
      return 0;
    std::int64_t ms = (left + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  bool run(std::span<const std::string_view> runNames, std::span<const std::uint32_t> order,
           ResultSink &resultSink) {
    names = runNames;
    sink = &resultSink;
    std::array<epoll_event, 1024> events;
    std::size_t next = 0;
    std::int64_t now = monotonicNs();
    for (;;) {
      while (!free.empty() && next < order.size() && sink->keepDispatching()) {
        std::uint32_t slot = free.back();
        free.pop_back();
        startCheck(slot, order[next++], now);
      }
      if (active == 0)
        return true;
      if (!epoll) {
        abandonAll();
        return false;
      }
      int n = ::epoll_wait(epoll.get(), events.data(), static_cast<int>(events.size()),
                           waitMs(now));
      if (n < 0 && errno != EINTR) {
        abandonAll();
        return false;
      }
      now = monotonicNs();
      for (int i = 0; i < n; i++) {
        std::uint64_t tag = events[static_cast<std::size_t>(i)].data.u64;
        if (tag == kLookupTag) {
          onLookups(now);
          continue;
        }
        Slot &s = slots[static_cast<std::uint32_t>(tag)];
        if (s.phase == Phase::Waiting && s.generation == static_cast<std::uint32_t>(tag >> 32))
          onReadable(s, now);
      }
      expire(now);
    }
  }

  // The loop cannot go on: every check in flight ends as "error".
  void abandonAll() {
    for (Slot &s : slots)
      if (s.phase != Phase::Free)
        finish(s, Verdict::Error);
  }
};

Engine::Engine(const Config &config, std::size_t slots)
    : impl_(std::make_unique<Impl>(config, slots < 1 ? 1 : slots)) {}

Engine::~Engine() = default;

bool Engine::run(std::span<const std::string_view> names, std::span<const std::uint32_t> order,
                 ResultSink &sink) {
  return impl_->run(names, order, sink);
}

} // namespace orvane

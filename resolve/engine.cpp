// The check engine: each in-flight check is a small state machine in a slot
// that walks the resolvers in order; a transport carries its attempts, and
// everything runs on the caller's thread.

#include "resolve/engine.h"

#include <algorithm>
#include <array>
#include <cassert>
#include <cerrno>
#include <sys/random.h>

#include "common/clock.h"
#include "resolve/deadline_queue.h"
#include "resolve/host_lookup.h"
#include "resolve/resolver_address.h"
#include "resolve/transport.h"
#include "resolve/wire.h"

namespace orvane {
namespace {

constexpr std::int64_t kSecond = 1'000'000'000;

std::int64_t saturatingAdd(std::int64_t a, std::int64_t b) {
  std::int64_t sum;
  return __builtin_add_overflow(a, b, &sum) ? INT64_MAX : sum;
}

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

struct Engine::Impl final : TransportEvents {
  // A slot holds one name's check from start to verdict:
  //   Free     no check; the slot is in `free`.
  //   Lookup   the current resolver is a host name being looked up; the
  //            lookup's deadline is in `lookupDeadlines`.
  //   Waiting  an exchange with the current resolver is under way on the
  //            transport, which owns its socket and deadline.
  // Lookup and Waiting go to the next resolver on failure, back and forth as
  // entries require, until a verdict frees the slot.
  enum class Phase : std::uint8_t { Free, Lookup, Waiting };

  struct Slot {
    std::vector<std::uint8_t> query;    // reused: grows only for very long names
    std::uint32_t lookupGeneration = 0; // tells a late lookup result from a current one
    std::uint32_t nameIndex = 0;
    std::uint32_t resolver = 0;
    std::uint16_t id = 0;
    bool sendable = false; // the query encoded
    Phase phase = Phase::Free;
  };

  Impl(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds,
       std::size_t slotCount, EngineIo io)
      : slots(slotCount), lookupDeadlines(slotCount) {
    for (const std::string &entry : resolvers)
      targets.push_back(parseResolverEntry(entry));
    // Timeout x 10^9 in signed 64-bit arithmetic, wrapping as such arithmetic
    // does: a huge Timeout may come out negative and so fail every attempt.
    std::uint64_t wrapped = static_cast<std::uint64_t>(timeoutSeconds) * std::uint64_t{kSecond};
    auto timeoutNs = static_cast<std::int64_t>(wrapped);
    failAll = timeoutNs < 0;
    attemptNs = timeoutNs == 0 ? 2 * kSecond : timeoutNs;

    free.reserve(slotCount);
    for (std::size_t i = slotCount; i-- > 0;) {
      slots[i].query.reserve(288);
      free.push_back(static_cast<std::uint32_t>(i));
    }
    auto count = static_cast<std::uint32_t>(slotCount);
    std::string uringError, epollError;
    if (io != EngineIo::Epoll)
      transport = makeUringTransport(count, uringError);
    if (!transport && io != EngineIo::Uring)
      transport = makeEpollTransport(count, epollError);
    if (!transport) {
      setup = Status::failure("cannot set up the event loop (" + uringError +
                              (uringError.empty() || epollError.empty() ? "" : "; ") + epollError +
                              ")");
      return;
    }
    bool hostNames = std::any_of(targets.begin(), targets.end(), [](const ResolverTarget &t) {
      return t.Kind == ResolverTarget::Type::HostName;
    });
    if (hostNames) {
      std::string error;
      lookup = HostLookup::start(
          static_cast<unsigned>(std::min<std::size_t>(slotCount, kMaxLookupThreads)), error);
      if (!lookup)
        setup = Status::failure("cannot set up host-name lookups (" + error + ")");
    }
  }

  std::vector<ResolverTarget> targets;
  std::int64_t attemptNs = 0; // dial timeout, and the write and read deadline
  bool failAll = false;       // negative timeout: every deadline is already past
  std::vector<Slot> slots;
  std::vector<std::uint32_t> free;
  DeadlineQueue lookupDeadlines; // host-name lookups in progress
  std::size_t active = 0;
  std::unique_ptr<Transport> transport;
  std::unique_ptr<HostLookup> lookup; // set when some entry is a host name
  Status setup;                       // ok once everything above is set up
  std::vector<LookupResult> lookupResults;
  IdSource ids;
  std::string fqdn;
  std::span<const std::string_view> names;
  ResultSink *sink = nullptr;

  std::uint32_t indexOf(const Slot &s) const {
    return static_cast<std::uint32_t>(&s - slots.data());
  }

  void startCheck(std::uint32_t slotIndex, std::uint32_t nameIndex) {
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
    tryResolvers(s);
  }

  // Tries resolvers from s.resolver on until one attempt is under way, or
  // ends the check with "error" when none is left.
  void tryResolvers(Slot &s) {
    for (; s.resolver < targets.size(); s.resolver++) {
      const ResolverTarget &t = targets[s.resolver];
      if (failAll || !s.sendable || t.Kind == ResolverTarget::Type::Unusable)
        continue;
      std::int64_t now = monotonicNs();
      if (t.Kind == ResolverTarget::Type::HostName) {
        s.phase = Phase::Lookup;
        s.lookupGeneration++;
        std::int64_t deadline = saturatingAdd(now, attemptNs);
        lookup->submit(t.Host, std::uint64_t{s.lookupGeneration} << 32 | indexOf(s), deadline);
        lookupDeadlines.push(indexOf(s), deadline);
        return;
      }
      if (startExchange(s, t.Address, t.AddressLength, now) || transport->broken())
        return; // under way, or left to abandonAll as the loop ends
    }
    finish(s, Verdict::Error);
  }

  // One exchange with one resolver address: socket, connect, the query, the
  // reads. The deadline counts from the instant the socket is open; it covers
  // the write and every read, and is never moved.
  bool startExchange(Slot &s, const sockaddr_storage &address, socklen_t length, std::int64_t now) {
    s.phase = Phase::Waiting;
    return transport->start(indexOf(s), address, length, s.query, saturatingAdd(now, attemptNs));
  }

  void nextResolver(Slot &s) {
    s.resolver++;
    tryResolvers(s);
  }

  void finish(Slot &s, Verdict verdict) {
    s.phase = Phase::Free;
    free.push_back(indexOf(s));
    active--;
    sink->record(s.nameIndex, verdict);
  }

  void datagram(std::uint32_t slot, std::span<const std::uint8_t> bytes) override {
    Slot &s = slots[slot];
    ReplySummary reply;
    bool usable = bytes.size() >= kHeaderBytes &&
                  parseReply(bytes, reply, queryQuestion(s.query)) == WireError::None &&
                  !reply.TsigLast; // no key to verify a TSIG with
    // Not an answer to our question: a late or repeated reply to a query
    // that had this local port before (ports are reused quickly, and one ID
    // in 65536 matches by chance), or a forgery. The ID alone let such
    // datagrams file names wrongly; drop them and keep reading under the
    // same deadline.
    if (usable && (reply.Id != s.id || reply.OtherQuestion)) {
      transport->readMore(slot);
      return;
    }
    transport->close(slot);
    if (usable && reply.Rcode == 3)
      return finish(s, Verdict::Nxdomain);
    if (usable && reply.Rcode == 0 && reply.AnswerCount > 0)
      return finish(s, Verdict::Valid);
    nextResolver(s); // failed or indecisive: ask the next resolver
  }

  void failed(std::uint32_t slot) override { nextResolver(slots[slot]); }

  void readable(int) override {
    lookup->collect(lookupResults);
    for (const LookupResult &r : lookupResults) {
      Slot &s = slots[static_cast<std::uint32_t>(r.Tag)];
      if (s.lookupGeneration != static_cast<std::uint32_t>(r.Tag >> 32) || s.phase != Phase::Lookup)
        continue; // that lookup already timed out
      lookupDeadlines.remove(indexOf(s));
      if (r.Ok && startExchange(s, r.Address, r.AddressLength, monotonicNs()))
        continue;
      if (!transport->broken()) // broken: abandonAll ends the check as the loop ends
        nextResolver(s);
    }
  }

  void expireLookups() {
    std::int64_t now = monotonicNs();
    while (!lookupDeadlines.empty() && lookupDeadlines.frontDeadline() <= now) {
      Slot &s = slots[lookupDeadlines.front()];
      lookupDeadlines.remove(indexOf(s));
      s.lookupGeneration++;
      nextResolver(s);
    }
  }

  bool run(std::span<const std::string_view> runNames, NameCursor &cursor, ResultSink &resultSink) {
    names = runNames;
    sink = &resultSink;
    if (!setup.ok())
      return false; // nothing can be sent; nothing is started
    for (;;) {
      std::uint32_t next;
      // Asked in this order, so that a name is taken only to be started.
      while (!free.empty() && !cursor.done() && !transport->broken() && sink->keepDispatching() &&
             cursor.take(next)) {
        std::uint32_t slot = free.back();
        free.pop_back();
        startCheck(slot, next);
      }
      if (transport->broken()) {
        abandonAll();
        return false;
      }
      if (active == 0)
        return true;
      std::int64_t wakeAt = lookupDeadlines.empty() ? -1 : lookupDeadlines.frontDeadline();
      if (!transport->wait(wakeAt, lookup ? lookup->eventFd() : -1, *this)) {
        abandonAll();
        return false;
      }
      expireLookups();
    }
  }

  // The loop cannot go on: every check in flight ends as "error".
  void abandonAll() {
    for (Slot &s : slots) {
      if (s.phase == Phase::Free)
        continue;
      if (s.phase == Phase::Waiting)
        transport->close(indexOf(s));
      lookupDeadlines.remove(indexOf(s));
      finish(s, Verdict::Error);
    }
  }
};

Engine::Engine(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds,
               std::size_t slots, EngineIo io)
    : impl_(std::make_unique<Impl>(resolvers, timeoutSeconds, slots < 1 ? 1 : slots, io)) {}

Engine::~Engine() = default;

const Status &Engine::status() const { return impl_->setup; }

bool Engine::run(std::span<const std::string_view> names, ResultSink &sink) {
  NameCursor cursor(names.size());
  return impl_->run(names, cursor, sink);
}

bool Engine::run(std::span<const std::string_view> names, NameCursor &cursor, ResultSink &sink) {
  return impl_->run(names, cursor, sink);
}

bool Engine::usesUring() const { return impl_->transport && impl_->transport->isUring(); }

} // namespace orvane

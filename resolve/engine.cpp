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
#include "resolve/attempt_timeout.h"
#include "resolve/deadline_queue.h"
#include "resolve/host_lookup.h"
#include "resolve/pace.h"
#include "resolve/resolver_address.h"
#include "resolve/transport.h"
#include "resolve/wire.h"

namespace orvane {
namespace {

constexpr int kRcodeServFail = 2;
// How often an engine whose names wait for room, with nothing of its own
// in flight, looks whether another engine's replies made some.
constexpr std::int64_t kLookAgain = 5'000'000;
constexpr int kRcodeRefused = 5;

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

ResolverReport &ResolverReport::operator+=(const ResolverReport &o) {
  Replies += o.Replies;
  NoReply += o.NoReply;
  Refused += o.Refused;
  ServFail += o.ServFail;
  NoAnswer += o.NoAnswer;
  Unreachable += o.Unreachable;
  Local += o.Local;
  return *this;
}

struct Engine::Impl final : TransportEvents {
  // A slot holds one name's check from start to verdict:
  //   Free        no check; the slot is in `free`.
  //   Lookup      the current resolver is a host name being looked up;
  //               the lookup's deadline is in `lookupDeadlines`.
  //   Queued      the current resolver's window is full: the slot waits in
  //               its lane's `queued` list, keeping its place.
  //   Exchanging  an exchange with the current resolver is under way on
  //               the transport, which owns its socket and deadline.
  // Lookup, Queued and Exchanging go to the next resolver on failure, back and
  // forth as entries require, until a verdict frees the slot.
  enum class Phase : std::uint8_t { Free, Lookup, Queued, Exchanging };

  struct Slot {
    std::vector<std::uint8_t> query;    // reused: grows only for very long names
    std::uint32_t lookupGeneration = 0; // tells a late lookup result from a current one
    std::uint32_t nameIndex = 0;
    std::uint32_t resolver = 0;
    std::uint16_t id = 0;
    bool sendable = false; // the query encoded
    bool answered = false; // some resolver answered with an error of its own
    bool refused = false;  // some resolver answered REFUSED
    bool lost = false;     // the attempt under way was counted lost
    Phase phase = Phase::Free;
    std::uint32_t lossTag = 0;
    std::int64_t sentAt = 0;
    // A host-name resolver's address, for an exchange that waits its turn.
    sockaddr_storage resolved{};
    socklen_t resolvedLength = 0;
  };

  // One resolver entry's window and what this engine has seen of it. The
  // window itself may be shared with the pool's other engines; its events
  // reach it in batches, once a turn of the loop (sync), besides losses,
  // which reach it at once.
  struct Lane {
    Lane(std::size_t slotCount, PaceShare *shared, std::int64_t timeoutNs, bool fixedWindow)
        : outstanding(slotCount), queued(slotCount), fixed(fixedWindow) {
      if (!shared) {
        own = std::make_unique<PaceShare>(slotCount, timeoutNs, 1);
        shared = own.get();
      }
      share = shared;
      allowance = share->Pacer.limit(0);
      replies.reserve(64);
    }
    PaceShare *share = nullptr;
    std::unique_ptr<PaceShare> own; // when no pool shares the window
    DeadlineQueue outstanding;      // attempts under way and not counted lost, by send time
    DeadlineQueue queued;           // slots waiting for room, first come first served
    std::size_t inFlight = 0;       // attempts under way and not counted lost
    std::size_t allowance = 0;      // what the window leaves this engine, as of the last sync
    std::size_t sendsLeft = Pace::kUnpacedSends; // what the pace let this engine send, taken then
    std::uint32_t sends = 0;        // since the last sync
    std::vector<std::pair<std::int64_t, std::int64_t>> replies; // (at, sent at), since then
    std::int64_t lossAfter = INT64_MAX, nextTick = INT64_MAX;   // as of the last sync
    bool limited = false; // something waited for room since the last tick
    bool fixed = false;
    bool recursionSaid = false; // the sink heard that this resolver sets RA
    bool droppedSaid = false;   // the sink heard that it drops queries
    ResolverReport report;

    bool canStart() const { return fixed || (inFlight < allowance && sendsLeft > 0); }
    // Holds sends the pace let out, which other engines may be waiting for.
    bool holdsSends() const { return sendsLeft > 0 && sendsLeft < Pace::kUnpacedSends / 2; }
  };

  Impl(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds,
       std::size_t slotCount, EngineIo io, WindowKind window, std::span<PaceShare *const> shares,
       std::size_t engineIndex, EngineCrew *engineCrew)
      : me(engineIndex), crew(engineCrew), slots(slotCount), lookupDeadlines(slotCount) {
    for (const std::string &entry : resolvers)
      targets.push_back(parseResolverEntry(entry));
    attemptNs = attemptTimeoutNs(timeoutSeconds);
    failAll = attemptNs < 0;
    lanes.reserve(targets.size());
    for (std::size_t i = 0; i < targets.size(); i++)
      lanes.emplace_back(slotCount, i < shares.size() ? shares[i] : nullptr, attemptNs,
                         window == WindowKind::Fixed);
    // Every name's first attempt goes to the first entry that can take one:
    // a name is taken from the queue only when that entry has room.
    for (std::size_t i = 0; i < targets.size(); i++)
      if (targets[i].Kind != ResolverTarget::Type::Unusable) {
        firstLane = static_cast<std::uint32_t>(i);
        break;
      }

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
      // With a crew, as many threads as its even share of the slots: what
      // the descriptor room reckons with.
      std::size_t share = crew ? crew->evenShare(me) : slotCount;
      lookup = HostLookup::start(
          static_cast<unsigned>(std::clamp<std::size_t>(share, 1, kMaxLookupThreads)), error);
      if (!lookup)
        setup = Status::failure("cannot set up host-name lookups (" + error + ")");
    }
  }

  static constexpr std::uint32_t kNoLane = ~std::uint32_t{0};

  std::size_t me;   // this engine's index in the pool that shares the windows
  EngineCrew *crew; // the pool's, or null: then the free slots alone bound the checks
  ThreadBusy busy;  // with a crew: how busy this loop is, for the crew's rule
  std::vector<ResolverTarget> targets;
  std::vector<Lane> lanes; // one per target
  std::uint32_t firstLane = kNoLane;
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
  std::int64_t now = 0; // read once per turn of the loop, and where an attempt starts

  std::uint32_t indexOf(const Slot &s) const {
    return static_cast<std::uint32_t>(&s - slots.data());
  }

  void startCheck(std::uint32_t slotIndex, std::uint32_t nameIndex) {
    Slot &s = slots[slotIndex];
    s.nameIndex = nameIndex;
    s.resolver = 0;
    s.answered = s.refused = false;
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

  // Tries resolvers from s.resolver on until one attempt is under way or
  // waits its turn, or ends the check with "error" when none is left.
  void tryResolvers(Slot &s) {
    for (; s.resolver < targets.size(); s.resolver++) {
      const ResolverTarget &t = targets[s.resolver];
      if (failAll || !s.sendable || t.Kind == ResolverTarget::Type::Unusable)
        continue;
      now = monotonicNs();
      if (t.Kind == ResolverTarget::Type::HostName) {
        s.phase = Phase::Lookup;
        s.lookupGeneration++;
        std::int64_t deadline = saturatingAdd(now, attemptNs);
        lookup->submit(t.Host, std::uint64_t{s.lookupGeneration} << 32 | indexOf(s), deadline);
        lookupDeadlines.push(indexOf(s), deadline);
        return;
      }
      if (admit(s, t.Address, t.AddressLength))
        return; // under way or waiting
      if (transport->broken())
        break; // nothing more can be sent: the loop ends, as every other check
    }
    finish(s, Verdict::Error);
  }

  // Starts the exchange when the resolver's window has room, else queues
  // the slot behind those already waiting. False when it failed at once.
  bool admit(Slot &s, const sockaddr_storage &address, socklen_t length) {
    Lane &lane = lanes[s.resolver];
    if (lane.queued.empty() && lane.canStart())
      return startExchange(s, address, length);
    if (&address != &s.resolved) {
      s.resolved = address;
      s.resolvedLength = length;
    }
    s.phase = Phase::Queued;
    lane.queued.push(indexOf(s), 0);
    lane.limited = true;
    return true;
  }

  // One exchange with one resolver address: socket, connect, the query, the
  // reads. The deadline counts from the instant the socket is open; it covers
  // the write and every read, and is never moved.
  bool startExchange(Slot &s, const sockaddr_storage &address, socklen_t length) {
    Lane &lane = lanes[s.resolver];
    if (!transport->start(indexOf(s), address, length, s.query, saturatingAdd(now, attemptNs))) {
      lane.report.Local++;
      return false;
    }
    // Only now: a slot in Exchanging holds an attempt that abandonAll ends and
    // takes off its lane's count.
    s.phase = Phase::Exchanging;
    s.sentAt = now;
    s.lost = false;
    s.lossTag = 0;
    lane.inFlight++;
    lane.outstanding.push(indexOf(s), now);
    lane.sends++;
    if (lane.sendsLeft > 0)
      lane.sendsLeft--;
    return true;
  }

  // The attempt under way on `s` has ended; `replied` when a datagram of
  // its own came back, `silence` when it waited out its deadline. Only
  // silence says the resolver may be dropping: an ICMP unreachable or a
  // local failure moves the name on and never cuts the window.
  void endAttempt(Slot &s, bool replied, bool silence = false) {
    Lane &lane = lanes[s.resolver];
    if (!s.lost) {
      lane.outstanding.remove(indexOf(s));
      lane.inFlight--;
    }
    if (replied)
      lane.report.Replies++;
    if (lane.fixed)
      return;
    std::int64_t at = monotonicNs();
    if (replied && !s.lost) {
      lane.replies.emplace_back(at, s.sentAt);
    } else if (replied) {
      std::lock_guard lock(lane.share->Lock);
      lane.share->Pacer.lateReply(at, s.sentAt, s.lossTag);
    } else if (silence && !s.lost) {
      countLost(s.resolver, s, at); // the timeout came before any estimate
    } else if (!silence && s.lost) {
      // Counted lost, yet it was no silence: the loss is given back.
      std::lock_guard lock(lane.share->Lock);
      lane.share->Pacer.notLost(at, s.sentAt, s.lossTag);
    }
  }

  // Counts the attempt on `s` lost for its resolver's window, at once: a
  // cut must reach every engine before it sends more.
  void countLost(std::uint32_t resolver, Slot &s, std::int64_t at) {
    Lane &lane = lanes[resolver];
    {
      std::lock_guard lock(lane.share->Lock);
      s.lossTag = lane.share->Pacer.lost(at, s.sentAt);
      claimShare(lane, at);
    }
    sayDropped(resolver);
  }

  // The resolver is said to drop queries once both are true: its window
  // was cut, and a query to it got no reply within the whole timeout. A cut
  // alone may be taken back (slow answers that came after all), and a
  // timeout alone is a name whose servers are dead, or a resolver that is
  // down.
  void sayDropped(std::uint32_t resolver) {
    Lane &lane = lanes[resolver];
    if (lane.droppedSaid || lane.share->NoReplies.load(std::memory_order_relaxed) == 0)
      return;
    double rate = 0;
    std::size_t window = 0, ceiling = 0;
    {
      std::lock_guard lock(lane.share->Lock);
      Pace &p = lane.share->Pacer;
      if (p.cuts() == 0)
        return;
      rate = p.cutRateKnown() ? p.cutRate() : 0;
      window = static_cast<std::size_t>(std::max(p.places(), 1.0));
      ceiling = p.ceiling();
    }
    lane.droppedSaid = true;
    sink->droppedQueries(resolver, rate, window, ceiling);
  }

  // Under the share's lock: the share of the window the other engines leave
  // this one. The engine claims all of it until it gives back what it did
  // not use (giveBackShare), so that two engines never both fill one place.
  void claimShare(Lane &lane, std::int64_t at) {
    PaceShare &share = *lane.share;
    std::size_t others = 0;
    for (std::size_t i = 0; i < share.InFlight.size(); i++)
      if (i != me)
        others += share.InFlight[i];
    std::size_t limit = share.Pacer.limit(at);
    lane.allowance = limit > others ? limit - others : 0;
    // The pace's sends: what this engine took before and did not send goes
    // back (an unbounded count is no one's to give back), and it takes all
    // there are now.
    share.Pacer.giveBack(lane.sendsLeft);
    lane.sendsLeft = share.Pacer.takeSends(at);
    share.InFlight[me] = std::max(lane.inFlight, lane.allowance);
    lane.lossAfter = share.Pacer.lossAfter();
    lane.nextTick = share.Pacer.nextTick();
    share.Shown.store(share.Pacer.places(), std::memory_order_relaxed);
  }

  // After run() threw: this engine's claims on the shared windows go back,
  // so the other engines' checks are not held back by attempts it will
  // never see end.
  void quit() {
    if (crew) {
      crew->release(active); // their checks never end here
      active = 0;
    }
    for (Lane &lane : lanes) {
      if (lane.fixed || lane.share->InFlight.size() < 2)
        continue;
      std::lock_guard lock(lane.share->Lock);
      lane.share->InFlight[me] = 0;
      lane.allowance = 0;
    }
  }

  // Before the loop waits: the share this engine claimed and did not use
  // goes back to the other engines of the pool, and until the next turn this one
  // starts nothing new on a shared window (what comes up meanwhile waits).
  void giveBackShare() {
    for (Lane &lane : lanes) {
      if (lane.fixed || lane.share->InFlight.size() < 2 ||
          (lane.allowance <= lane.inFlight && !lane.holdsSends()))
        continue;
      std::lock_guard lock(lane.share->Lock);
      lane.share->InFlight[me] = lane.inFlight;
      lane.allowance = lane.inFlight;
      if (lane.holdsSends()) {
        lane.share->Pacer.giveBack(lane.sendsLeft);
        lane.sendsLeft = 0;
      }
    }
  }

  // Brings this engine's sends and replies since the last turn to the
  // resolver's window, runs its clock, and takes the room it leaves.
  void sync(Lane &lane) {
    std::lock_guard lock(lane.share->Lock);
    Pace &p = lane.share->Pacer;
    p.sent(now, lane.sends);
    lane.sends = 0;
    for (auto [at, sentAt] : lane.replies)
      p.delivered(at, sentAt);
    lane.replies.clear();
    if (p.tick(now, lane.limited))
      lane.limited = false;
    claimShare(lane, now);
  }

  void nextResolver(Slot &s) {
    s.resolver++;
    tryResolvers(s);
  }

  void finish(Slot &s, Verdict verdict) {
    s.phase = Phase::Free;
    free.push_back(indexOf(s));
    active--;
    if (crew)
      crew->release();
    bool unanswered = verdict == Verdict::Error && (s.refused || !s.answered);
    sink->record(s.nameIndex, verdict, unanswered);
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
    // Any reply from the resolver, even one we cannot use, shows that our
    // queries reach it: a delivery for its window.
    endAttempt(s, true);
    if (usable)
      noteSigns(s, reply);
    if (usable && reply.Rcode == 3)
      return finish(s, Verdict::Nxdomain);
    if (usable && reply.Rcode == 0 && reply.AnswerCount > 0)
      return finish(s, Verdict::Valid);
    ResolverReport &r = lanes[s.resolver].report;
    if (usable && reply.Rcode == kRcodeRefused) {
      s.refused = true;
      r.Refused++;
    } else {
      s.answered = true;
      (usable && reply.Rcode == kRcodeServFail ? r.ServFail : r.NoAnswer)++;
    }
    nextResolver(s); // failed or indecisive: ask the next resolver
  }

  // What a reply shows of a filter in its resolver: a filtering resolver's
  // NXDOMAIN for the names it blocks may have RA clear, AA set, or the SOA
  // of a policy zone of its own. The sink weighs them against the
  // resolver's other replies; the verdict stays.
  void noteSigns(const Slot &s, const ReplySummary &reply) {
    Lane &lane = lanes[s.resolver];
    if (reply.RecursionAvailable && !lane.recursionSaid) {
      lane.recursionSaid = true;
      sink->recursionAvailable(s.resolver);
    }
    if (reply.Rcode != 3)
      return;
    NxdomainSigns signs{!reply.RecursionAvailable, reply.SoaOutsideName,
                        reply.RecursionAvailable && reply.Authoritative};
    if (signs.RecursionClear || signs.SoaOutsideName || signs.LocalData)
      sink->nxdomainSigns(s.resolver, s.nameIndex, signs);
  }

  void failed(std::uint32_t slot, AttemptFailure why) override {
    Slot &s = slots[slot];
    endAttempt(s, false, why == AttemptFailure::Timeout);
    ResolverReport &r = lanes[s.resolver].report;
    switch (why) {
    case AttemptFailure::Timeout:
      r.NoReply++;
      lanes[s.resolver].share->NoReplies.fetch_add(1, std::memory_order_relaxed);
      if (!lanes[s.resolver].fixed)
        sayDropped(s.resolver);
      break;
    case AttemptFailure::Unreachable:
      r.Unreachable++;
      break;
    case AttemptFailure::Local:
      r.Local++;
      break;
    }
    nextResolver(s);
  }

  void readable(int) override {
    lookup->collect(lookupResults);
    for (const LookupResult &r : lookupResults) {
      Slot &s = slots[static_cast<std::uint32_t>(r.Tag)];
      if (s.lookupGeneration != static_cast<std::uint32_t>(r.Tag >> 32) || s.phase != Phase::Lookup)
        continue; // that lookup already timed out
      lookupDeadlines.remove(indexOf(s));
      now = monotonicNs();
      if (r.Ok && admit(s, r.Address, r.AddressLength))
        continue;
      if (!r.Ok)
        lanes[s.resolver].report.Local++;
      if (!transport->broken()) // broken: abandonAll ends the check as the loop ends
        nextResolver(s);
    }
  }

  void expireLookups() {
    std::int64_t at = monotonicNs();
    while (!lookupDeadlines.empty() && lookupDeadlines.frontDeadline() <= at) {
      Slot &s = slots[lookupDeadlines.front()];
      lookupDeadlines.remove(indexOf(s));
      s.lookupGeneration++;
      lanes[s.resolver].report.Local++;
      nextResolver(s);
    }
  }

  // The clock's work for every resolver: attempts unanswered past their
  // round trip count lost (they keep waiting for a reply), windows recover,
  // and waiting slots take the room there is.
  void runClocks() {
    for (std::uint32_t i = 0; i < lanes.size(); i++) {
      Lane &lane = lanes[i];
      if (lane.fixed)
        continue;
      while (!lane.outstanding.empty() && lane.lossAfter != INT64_MAX &&
             lane.outstanding.frontDeadline() <= now - lane.lossAfter) {
        Slot &s = slots[lane.outstanding.front()];
        lane.outstanding.remove(indexOf(s));
        lane.inFlight--;
        s.lost = true;
        countLost(i, s, now);
      }
      sync(lane);
      while (!lane.queued.empty() && lane.canStart() && !transport->broken()) {
        Slot &s = slots[lane.queued.front()];
        lane.queued.remove(indexOf(s));
        if (!startExchange(s, s.resolved, s.resolvedLength))
          nextResolver(s);
      }
    }
  }

  // When runClocks() next has work (INT64_MAX: only events matter). A window
  // that holds attempts or names back grows on its clock; one that does
  // not needs no wake-up for it.
  std::int64_t paceWake(bool namesHeld) {
    std::int64_t wake = INT64_MAX;
    for (std::uint32_t i = 0; i < lanes.size(); i++) {
      Lane &lane = lanes[i];
      if (lane.fixed)
        continue;
      if (!lane.outstanding.empty() && lane.lossAfter != INT64_MAX)
        wake = std::min(wake, saturatingAdd(lane.outstanding.frontDeadline(), lane.lossAfter));
      bool held = !lane.queued.empty() || (i == firstLane && namesHeld);
      if (!held)
        continue;
      lane.limited = true;
      wake = std::min(wake, lane.nextTick);
      // Room may also come from another engine's replies, which do not
      // wake this one: look again soon.
      if (lane.inFlight == 0)
        wake = std::min(wake, saturatingAdd(now, kLookAgain));
    }
    return wake;
  }

  bool run(std::span<const std::string_view> runNames, NameCursor &cursor, ResultSink &resultSink) {
    names = runNames;
    sink = &resultSink;
    if (!setup.ok())
      return false; // nothing can be sent; nothing is started
    if (crew)
      busy.restart(monotonicNs());
    for (;;) {
      now = monotonicNs();
      if (cursor.abandoned()) {
        dropAll();
        return true;
      }
      runClocks();
      if (crew)
        sampleBusy(cursor);
      std::uint32_t next;
      bool crewFull = false; // a slot of this engine's is free, but none of the crew's
      // Asked in this order, so that a name is taken only to be started.
      while (!free.empty() && !cursor.done() && !transport->broken() && firstLaneHasRoom() &&
             sink->keepDispatching() && !(crewFull = !reserveSlot())) {
        if (!cursor.take(next)) {
          if (crew)
            crew->release();
          break;
        }
        std::uint32_t slot = free.back();
        free.pop_back();
        startCheck(slot, next);
      }
      if (transport->broken()) {
        abandonAll();
        return false;
      }
      bool dispatching = !cursor.done() && sink->keepDispatching() && (!crew || crew->takes(me));
      if (active == 0 && !dispatching) {
        // An engine done first must not keep its claim on a shared window:
        // another engine's checks may still wait for that room, and a window
        // still opening grows only on replies, which would never come.
        giveBackShare();
        return true;
      }
      // Names wait for the first resolver's window, not for a slot.
      bool namesHeld = dispatching && !free.empty() && !firstLaneHasRoom();
      std::int64_t wakeAt = lookupDeadlines.empty() ? -1 : lookupDeadlines.frontDeadline();
      std::int64_t paceAt = paceWake(namesHeld);
      if (paceAt != INT64_MAX && (wakeAt < 0 || paceAt < wakeAt))
        wakeAt = paceAt;
      if (active > 0 && (wakeAt < 0 || wakeAt - now > kDropWithin))
        wakeAt = now + kDropWithin; // to look at the cursor again
      // The crew's slots come free on other engines, which do not wake this
      // one: with none of its own in flight it would sleep for good.
      if (crewFull && active == 0 && dispatching && (wakeAt < 0 || wakeAt - now > kLookAgain))
        wakeAt = now + kLookAgain;
      giveBackShare();
      if (!transport->wait(wakeAt, lookup ? lookup->eventFd() : -1, *this)) {
        abandonAll();
        return false;
      }
      expireLookups();
    }
  }

  // A slot of the crew's for the next check; always true without a crew
  // (the engine's own free slots bound it then).
  bool reserveSlot() { return !crew || crew->reserve(me, active); }

  // Once a sample is due: how busy this loop was goes to the crew, and the
  // first engine, which takes names for as long as there are any, sets how
  // many engines take them. Samples that end once every name is taken are
  // left out: the loops idle while the last replies come, and the next run
  // needs the engines that the names a second needed.
  void sampleBusy(const NameCursor &cursor) {
    double share;
    if (!busy.sample(now, share) || cursor.done())
      return;
    crew->busy(me, share);
    if (me == 0)
      crew->decide();
  }

  bool firstLaneHasRoom() const {
    if (firstLane == kNoLane)
      return true;
    const Lane &lane = lanes[firstLane];
    return lane.queued.empty() && lane.canStart();
  }

  // The loop cannot go on: every check in flight ends as "error".
  void abandonAll() {
    for (Slot &s : slots) {
      if (s.phase == Phase::Free)
        continue;
      if (s.phase == Phase::Exchanging) {
        transport->close(indexOf(s));
        endAttempt(s, false);
      }
      if (s.phase == Phase::Queued)
        lanes[s.resolver].queued.remove(indexOf(s));
      lookupDeadlines.remove(indexOf(s));
      finish(s, Verdict::Error);
    }
    // The run ends here: what this engine claimed of shared windows goes
    // back to the engines that go on.
    giveBackShare();
  }

  // The run was abandoned: every check in flight ends as "error" at once,
  // leaving the windows and the reports as they are (an attempt cut short
  // says nothing about its resolver).
  void dropAll() {
    for (Slot &s : slots) {
      if (s.phase == Phase::Free)
        continue;
      Lane &lane = lanes[s.resolver];
      if (s.phase == Phase::Exchanging) {
        transport->close(indexOf(s));
        if (!s.lost) {
          lane.outstanding.remove(indexOf(s));
          lane.inFlight--;
        }
      }
      if (s.phase == Phase::Queued)
        lane.queued.remove(indexOf(s));
      if (s.phase == Phase::Lookup) {
        lookupDeadlines.remove(indexOf(s));
        s.lookupGeneration++; // its late result is for no one
      }
      finish(s, Verdict::Error);
    }
    giveBackShare();
  }

  std::vector<ResolverReport> report() const {
    std::vector<ResolverReport> out;
    out.reserve(lanes.size());
    for (const Lane &lane : lanes) {
      ResolverReport r = lane.report;
      std::lock_guard lock(lane.share->Lock);
      r.Ceiling = lane.share->Pacer.ceiling();
      r.Window = lane.fixed ? static_cast<double>(r.Ceiling) : lane.share->Pacer.places();
      r.Cuts = lane.share->Pacer.cuts();
      out.push_back(r);
    }
    return out;
  }
};

Engine::Engine(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds,
               std::size_t slots, EngineIo io, WindowKind window,
               std::span<PaceShare *const> shares, std::size_t engineIndex, EngineCrew *crew)
    : impl_(std::make_unique<Impl>(resolvers, timeoutSeconds, slots < 1 ? 1 : slots, io, window,
                                   shares, engineIndex, crew)) {}

Engine::~Engine() = default;

const Status &Engine::status() const { return impl_->setup; }

bool Engine::run(std::span<const std::string_view> names, ResultSink &sink) {
  NameCursor cursor(names.size());
  return impl_->run(names, cursor, sink);
}

bool Engine::run(std::span<const std::string_view> names, NameCursor &cursor, ResultSink &sink) {
  return impl_->run(names, cursor, sink);
}

void Engine::quit() { impl_->quit(); }

bool Engine::usesUring() const { return impl_->transport && impl_->transport->isUring(); }

std::vector<ResolverReport> Engine::report() const { return impl_->report(); }

} // namespace orvane

#pragma once
// How many attempts one engine keeps in flight to one resolver. Public
// resolvers limit each client and drop what is over the limit without a
// word, so a missing reply is the only signal: the window grows while
// replies come, is cut when they stop, and settles just under the rate the
// resolver allows. Pure: every event brings its own `now`.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

namespace orvane {

class Pace {
public:
  // At most `ceiling` (at least 1) attempts in flight; `timeoutNs` is the
  // longest anyone waits for a reply, which bounds every hold.
  Pace(std::size_t ceiling, std::int64_t timeoutNs);

  // Attempts that may be in flight now, those already counted lost left
  // out: 1 to the ceiling, 0 while holding after a round that was lost
  // whole.
  std::size_t limit(std::int64_t now) const;

  // `count` attempts went out, about `now`.
  void sent(std::int64_t now, std::uint32_t count = 1);
  // A reply of any kind came `now` to an attempt sent at `sentAt`, which
  // was not counted lost. Every attempt has a socket and an ID of its own,
  // so each reply times its own attempt.
  void delivered(std::int64_t now, std::int64_t sentAt);
  // An attempt sent at `sentAt` has waited past lossAfter(): counted lost.
  // The attempt may still get its reply; then lateReply() with the value
  // returned here.
  std::uint32_t lost(std::int64_t now, std::int64_t sentAt);
  // The reply to an attempt counted lost came after all, `now`; `tag` is
  // what lost() returned for it. It counts for the answers a second, and
  // stays among the losses: a cut is taken back once nearly all the losses
  // it was made on came back so.
  void lateReply(std::int64_t now, std::int64_t sentAt, std::uint32_t tag);
  // An attempt counted lost ended after all without silence: an ICMP
  // unreachable or a local failure, no sign of a limit. Its loss is given
  // back as a late reply's is, but it times nothing.
  void notLost(std::int64_t now, std::int64_t sentAt, std::uint32_t tag);
  // The clock: the window recovers and probes here, never waiting for
  // replies that the window itself holds back. `limited` says whether
  // attempts waited for room since the last tick (a window that is not
  // filled is not grown). True when the clock was due: `limited` then
  // starts over.
  bool tick(std::int64_t now, bool limited);

  // How long an unanswered attempt waits before it counts lost, and leaves
  // the window: past this resolver's quick answers (twice the round trip,
  // at least 50 ms). A recursive resolver answers names whose servers are
  // dead only after seconds; they leave the window here, holding a slot
  // until their answer or the timeout, so that they take slots, not the
  // rate, and they are a share lost at every rate, which a limit must rise
  // above. INT64_MAX before the first reply (a resolver that never
  // answered is not limiting us, it is silent).
  std::int64_t lossAfter() const { return lossAfter_; }
  // When tick() next has work, or the pace lets out more sends, while
  // attempts wait for room (INT64_MAX: no need to wake for it).
  std::int64_t nextTick() const;
  // The sends the pace lets out `now`, taken: a round trip's replies come
  // back as close together as their queries went out, and a window sent
  // as they free its places goes out in the same clumps, round after
  // round; a token bucket with a small burst drops each clump's tail at a
  // rate far under its own. So the opening's sends are spread at a little
  // more than the window's rate, a few milliseconds' worth at once.
  // kUnpacedSends (no bound) before the first reply and after the opening.
  // What was taken and not sent goes back with giveBack(), which takes an
  // unbounded count back as nothing.
  static constexpr std::size_t kUnpacedSends = std::size_t{1} << 40;
  std::size_t takeSends(std::int64_t now);
  void giveBack(std::size_t sends);

  // What the resolver answered in the last second: the rate it seems to
  // allow once the window has been cut.
  double repliesPerSecond(std::int64_t now) const;
  // The rate the last cut took the resolver to allow.
  double cutRate() const { return topRate_; }
  // Whether cutRate() is a rate at all: a whole second's replies, or the
  // answers to what was sent once a limit bound. Not what came in the
  // run's first part of a second (a cut there, then a ban or a spent
  // allowance, leaves the few answered so far), nor the share of those
  // that a climb back from a ban starts at.
  bool cutRateKnown() const { return rateKnown_ && topRate_ >= 1; }
  std::size_t ceiling() const { return ceiling_; }
  double window() const { return window_; }
  // What the window lets be in flight: more than the window where slow
  // names hold their places until the loss wait (at most the ceiling).
  double places() const;
  // The run has `names` to check: the window sends them no faster than
  // over a fraction of a second (0.3 s), whatever it has grown to. A run of
  // few names, as the runs after a first one are, would otherwise go out
  // in a few round trips where a token bucket's burst runs out, and each
  // query dropped costs it a whole timeout.
  void spreadOver(std::uint64_t names);
  std::uint64_t cuts() const { return cuts_; }
  bool holding(std::int64_t now) const { return phase_ == Phase::Hold && now < holdUntil_; }
  // Smoothed round trip (0 before the first reply).
  std::int64_t roundTrip() const { return srtt_; }

private:
  enum class Phase : std::uint8_t { Start, Steady, Hold, Probe };

  // Counts over about the last second, in tenths.
  struct Trail {
    std::array<std::uint32_t, 11> Counts{};
    std::array<std::int64_t, 11> Epochs{};
    void add(std::int64_t now, std::uint32_t n = 1);
    void sub(std::int64_t now);
    // The current tenth and the ten before it.
    std::uint64_t sum(std::int64_t now) const;
    void clear() { Counts.fill(0); }
  };

  // Replies of exactly the last second, in milliseconds: a limit per
  // second of the clock answers the same count in any second-long span,
  // however its allowance bunches, while a span a little longer may hold
  // two allowances' bursts.
  struct LastSecond {
    std::array<std::uint32_t, 1000> Counts{};
    std::int64_t Head = INT64_MIN; // the newest millisecond counted
    std::uint64_t Sum = 0;
    void add(std::int64_t now);
    std::uint64_t sum(std::int64_t now) const;
  };

  // Outcomes by the hundredth of a second their attempt was sent in, over
  // the last few seconds (replies come a round trip after, losses a loss
  // threshold after).
  struct BySend {
    std::array<std::uint32_t, 512> Counts{};
    std::array<std::int64_t, 512> Epochs{};
    void add(std::int64_t sentAt, int n = 1);
    std::uint64_t sum(std::int64_t fromEpoch, std::int64_t toEpoch) const;
  };

  bool overLimit(std::int64_t sentAt) const;
  bool stepDown(std::int64_t now);
  void takeBack(std::uint32_t tag);
  // The clock's work in the steady phase: back up to the plateau, the
  // dwell there, and the probe above it.
  void recover(std::int64_t now, double dt);
  // After the dwell, grows the window above the plateau and says so; false
  // while it dwells, or when it went straight back to the rate held before
  // the limit fell.
  bool probe(std::int64_t now, double dt);
  double lostShare(std::int64_t fromSentAt, std::int64_t toSentAt, double &known) const;
  void foldBase(std::int64_t now, double dt);
  void cut(std::int64_t now, std::int64_t sentAt);
  std::int64_t firstLossSlot(std::int64_t sentAt) const;
  double boundRate(std::int64_t sentAt) const;
  double passingRate(std::int64_t sentAt) const;
  double banCeiling(std::int64_t now) const;
  void spent(std::int64_t now);
  void openingSilence();
  void checkSpent(std::int64_t now);
  double plateau(std::int64_t now) const;
  void updateLossAfter();
  double anchor(std::int64_t now) const;
  double turnSeconds() const;
  // What the window lets be in flight `now`: the places, but a window that
  // grew at a step (back from a hold, a cut taken back) is let out over a
  // turn, at the rate it stands for, not at once: a burst of a window's
  // worth empties a token bucket's burst, and earns a ban where a ban
  // comes at that (102 at once where 100 were allowed, at 80 ms).
  double level(std::int64_t now) const;
  void repace(std::int64_t now);
  // How many more places than the round trip needs an attempt holds on
  // average: slow names hold theirs until the loss wait.
  double holdFactor() const;

  std::size_t ceiling_;
  double spread_ = 0; // the most a second the run's names need (0: no bound)
  std::int64_t timeoutNs_;
  double window_;
  Phase phase_ = Phase::Start;
  double top_ = 0;     // the window where loss appeared (0: none yet)
  double topRate_ = 0; // the replies a second then
  bool rateKnown_ = false; // see cutRateKnown()
  std::int64_t srtt_ = 0, rttvar_ = 0;
  std::int64_t minRtt_ = INT64_MAX, previousMinRtt_ = INT64_MAX;
  std::int64_t minRttSince_ = 0;
  std::int64_t lossAfter_;
  std::int64_t lastCut_ = INT64_MIN;
  std::uint64_t deliveredSinceCut_ = 0;
  std::int64_t holdUntil_ = 0;
  // The ban: when the silence began, the rate passed before it, and the
  // rate that earned the last ban confirmed (0: none) and when.
  std::int64_t silentSince_ = INT64_MIN;
  double passedRate_ = 0;
  double banRate_ = 0;
  double openingRate_ = 0; // where a climb back from a ban in the opening starts
  std::int64_t bannedAt_ = INT64_MIN;
  std::int64_t backoff_ = 0;
  std::int64_t lastTick_ = 0;
  double tail_ = 0; // the slowest late reply's round trip, with a margin, fading
  std::int64_t probeSince_ = INT64_MIN;  // when probing above the plateau starts
  std::int64_t risingSince_ = INT64_MIN; // when the answers passed the old rate
  // The most replies a second the resolver gave through a whole dwell
  // without loss, and when the window last went back to it (INT64_MIN: not
  // since the last dwell ended).
  double held_ = 0;
  std::int64_t backToHeld_ = INT64_MIN;
  bool dwelt_ = false;                 // the dwell before this probe was counted
  bool climbing_ = false;              // back from a ban in the opening, to a rate no cut has shown
  std::int64_t idleSince_ = INT64_MIN; // since when nothing waited for room
  std::int64_t lastReply_ = INT64_MIN;
  std::int64_t firstSend_ = INT64_MIN;
  std::uint64_t cuts_ = 0;
  Trail sends_, losses_;
  BySend answeredBySend_, lostBySend_, sentBySend_;
  // The hundredth of the opening's first cut whose later sends are watched
  // for a spent allowance (INT64_MIN: none).
  std::int64_t spentAfter_ = INT64_MIN;
  // The hundredths whose answers tell the rate of a limit that the opening
  // cut on too soon to tell it (INT64_MIN: none).
  std::int64_t measureFrom_ = 0, measureTo_ = INT64_MIN;
  // The share of attempts lost whatever the rate (the path's own loss),
  // over the last ten seconds or so: losses of a round that a cut already
  // answered are left out.
  double baseLost_ = 0, baseKnown_ = 0;
  std::int64_t folded_ = INT64_MIN;        // the newest hundredth counted in it
  std::array<std::int64_t, 4> cutSlots_{}; // the hundredths whose losses made the latest cuts
  std::int64_t openingCut_ = INT64_MIN;    // the hundredth of the first cut's losses
  // Answers before the loss wait and after it (slow names), over the last
  // ten seconds or so.
  double quickAnswers_ = 0, slowAnswers_ = 0;
  // The step down after a cut: losses that go on at the rate it left are
  // the path's own, or a limit read high. Since when the window is lower
  // (INT64_MIN: not stepped down), the share lost before, the window it
  // left, and whether this cut's losses were looked at already.
  std::int64_t downSince_ = INT64_MIN;
  double downShare_ = 0, downFrom_ = 0;
  bool downLooked_ = true;
  std::int64_t lookFrom_ = 0; // what is sent from a round trip after this on is looked at
  LastSecond replies_;
  // The sends the pace has let out and not yet handed over, as of sendsAt_
  // (INT64_MIN: not pacing).
  double sendTokens_ = 0;
  std::int64_t sendsAt_ = INT64_MIN;
  double sendRate() const; // a nanosecond (0: not paced)
  std::int64_t clockDue() const;
  double sendBurst() const;
  // The level as of pacedAt_ (INT64_MIN: not yet).
  double paced_ = 0;
  std::int64_t pacedAt_ = INT64_MIN;
  // Each cut's epoch is the tag of the losses it was made on; what the
  // window was before the last few cuts, to take one back when a loss it
  // was made on turns out late.
  struct Undo {
    bool Valid = false;
    Phase Was = Phase::Start;
    double Window = 0, Top = 0, TopRate = 0;
    bool RateKnown = false;
    std::uint32_t Losses = 0; // counted in this epoch, the cut's own among them
    std::uint32_t Late = 0;   // of those, answered after all
  };
  std::uint32_t epoch_ = 1;
  std::array<Undo, 64> undo_{};
};

// One resolver's window as the engines of a pool share it: the resolver
// limits the machine, not each thread. Each engine brings its events in
// batches, once a turn of its loop, and takes what room the others leave.
struct PaceShare {
  PaceShare(std::size_t ceiling, std::int64_t timeoutNs, std::size_t engines)
      : Pacer(ceiling, timeoutNs), InFlight(engines, 0), Shown(Pacer.places()) {}
  std::mutex Lock;
  Pace Pacer;                        // guarded by Lock
  std::vector<std::size_t> InFlight; // by engine, as each last said; guarded by Lock
  // For a person watching the run, read from any thread without the lock:
  // the window as of an engine's latest turn, and the attempts that got no
  // reply within the timeout so far.
  std::atomic<double> Shown;
  std::atomic<std::uint64_t> NoReplies{0};
};

} // namespace orvane

// The window per resolver: slow start, a cut at most once per round of
// losses, a hold after a round lost whole, and recovery on the clock.

#include "resolve/pace.h"

#include <algorithm>
#include <cmath>

namespace orvane {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;

// The first window: small enough that a resolver which limits us is not
// flooded before the first replies tell us anything. It doubles every
// round trip up to kFastStart, a rate above every published limit at
// public resolvers' round trips, and then grows by an eighth a round trip:
// a limit drops every query in flight once it is reached, which is about
// what the window grew by in its last few round trips, an eighth of a
// second's allowance of a limit per second (a window that doubles per
// round trip would have about two thirds of it in flight then; one that
// grew by a quarter lost 2 % of a run of 30,000 names at 1,500 a second).
// An unlimited resolver still gets the whole ceiling within two dozen
// round trips, half a second at 20 ms.
constexpr double kInitialWindow = 32;
// A run of few names is spread over at least this long: it takes a round
// trip whatever its pace, and a query of it that a limit drops costs it a
// whole timeout. Runs after the first are mostly small, and each was sent
// in a few round trips, where a token bucket's burst ran out (against
// 5,000 a second, burst 100, in simulation: 0.65 of the best names a
// second over all runs, 0.93 with the spread), or a ban came. Longer (1 s)
// held a run of 30,000 names against a resolver that answers 45,000 a
// second back, and each run after a lossy path's first.
constexpr double kSpreadSeconds = 0.3;
constexpr double kFastStart = 128;
constexpr double kSlowStartStep = 0.125;
// A cut keeps this share of the window, or what the last second's replies
// support if that is less: after a burst the replies of the last second
// tell the allowed rate far better than any factor.
constexpr double kCutFactor = 0.7;
// After a cut the window climbs back to just under the rate the replies
// showed and stays there a while before probing above it: every probe
// past a resolver's limit costs about two windows of queries, so probes
// come seconds apart.
constexpr double kPlateau = 0.95;
constexpr double kDwellSeconds = 5;
// Except while the window sits well below the most the resolver once
// answered through a whole dwell: the limit fell, and a limit that fell
// often comes back (a resolver that throttled us for a while). Then it
// probes after a second, and creeps faster (below): each probe at a limit
// that stayed down costs a few queries more, and waiting out the full dwell
// and creep after every cut left the window low for up to nine seconds
// after the limit rose again.
constexpr double kFallenShare = 1.3;
constexpr double kFallenDwellSeconds = 1;
constexpr double kFallenCreepRate = 0.05;
// Probing above the plateau creeps while the resolver answers no more
// than it did when it last cut us: most limits stay where they were, and
// a probe that passes one by a little loses a little, at the end of one
// second. Below that rate it grows a second by the share it falls short,
// at least by 2 %.
constexpr double kCreepRate = 0.02;
constexpr double kCloseGap = 1;
// Answers past this share of that rate, with nothing lost, say the limit
// rose: the probe speeds up, from 4 % a second, doubling its pace every
// 0.7 s, so that a limit that rose threefold is found within seconds.
constexpr double kRoseShare = 1.02;
// A limit that rose often went back to where it was before it fell (a
// resolver that throttled us for a while): once the answers pass this share
// of the old rate (not just kRoseShare, which a rate read a little low at
// the cut also gives), the window goes straight back to the most the
// resolver answered through a whole dwell, once; if that was too much, the
// cut that follows forgets it.
constexpr double kBackToHeldShare = 1.1;
constexpr double kProbeRate = 0.04;
constexpr double kProbeDoublingSeconds = 0.7;
// And never faster than this a second: a limit per second of the clock
// shows only when a second's allowance runs out, up to a second late.
constexpr double kMaxProbeRate = 0.25;
// A resolver that bans a client that passed its rate drops all it sends
// for seconds: silence longer than kBanSilence after a cut is a ban. The
// window then stays under kUnderBan of the rate that earned it, for
// kBanMemory, and the probes during a ban come at least every kMaxHold, so
// that its end is found soon.
constexpr std::int64_t kBanSilence = 1500 * kMs;
constexpr double kUnderBan = 0.9;
constexpr std::int64_t kBanMemory = 60 * kSecond;
constexpr std::int64_t kMaxHold = kSecond;
constexpr std::int64_t kBanProbe = 250 * kMs;
constexpr double kAfterOpeningBan = 0.5;
constexpr std::uint64_t kSpentSends = 8;
constexpr std::int64_t kPassingSlots = 5;
// A window left unfilled this long starts the wait before a probe again.
constexpr std::int64_t kIdleRestart = 500 * kMs;
// An attempt counts lost no sooner than this: a busy resolver's replies
// jitter by milliseconds, and each false loss costs a cut.
constexpr std::int64_t kMinLossAfter = 50 * kMs;
// A reply that came after its attempt was counted lost, within four least
// round trips and 10 ms, was only late (a queue at a busy resolver): later
// attempts are given that long, a margin more, a memory that halves in
// about ten seconds. One later still is a slow name's (dead servers,
// answered after seconds): it never stretches the wait, or slow names
// would hold their places in the window for seconds.
constexpr std::int64_t kSlowTurns = 4;
constexpr std::int64_t kSlowMargin = 10 * kMs;
constexpr double kTailMargin = 1.25;
// A cut is taken back once nearly all the losses it was made on (all
// those since the cut before) came back late, all but three and one in
// twenty: a limit's drops never do. With a third of the names slow, half
// came back around every cut a limit made, and nine in ten around the
// opening's, made at a limit's first drops.
constexpr double kTakenBack = 0.95;
constexpr double kTakenBackSlack = 3;
constexpr double kTailHalfLifeSeconds = 10;
constexpr std::int64_t kMinTick = 5 * kMs;
constexpr std::int64_t kMinRttSpan = 10 * kSecond;
constexpr std::int64_t kMaxTick = 250 * kMs;
// A limit shows as a share of losses that rises with the rate; the path's
// own loss (and names slower than we wait for) take about the same share
// at every rate. So the window is cut when the share lost of the latest
// attempts is above the share lost over the last ten seconds by
// more than chance makes likely (five standard deviations and two), and
// before that share is known, only when most of them are lost. The tenths
// of a second around a cut are left out of that share: their losses were
// the limit's.
constexpr double kBaseOutcomes = 200;
constexpr double kBaseSeconds = 10;
constexpr double kChance = 5;
constexpr double kUnknownBase = 0.5;
// The latest attempts are those of the last few tenths (before the
// path's share is known, of the last hundredth, or as many as give a
// share): a limit's losses are all at its end, and the answers before
// them would hide them. While they do, every loss lets another query into
// a spent allowance: three hundredths of an opening at 1,500 a second
// hid the first 200 losses of a round, and the opening lost twice what it
// had in flight.
constexpr std::int64_t kSlot = 10 * kMs;
constexpr std::int64_t kShareSlots = 30;
constexpr std::int64_t kUnknownSlots = 1;
constexpr double kUnknownOutcomes = 16;
// The hundredths around a cut whose losses are the limit's: those that
// led up to it, and the round it answered.
constexpr std::int64_t kBeforeCut = 10;
constexpr std::int64_t kAfterCut = 30;

// After a cut the window may still lose a share of what it sends: the
// path's own loss, which takes the same share at every rate, or a limit
// whose rate the cut read high (a token bucket's burst, which the second's
// replies include: 1,700 answers where 1,500 a second are allowed, and a
// share lost for good that the path's share would learn as its own). So,
// once per cut, the window steps down to what was answered of what it
// sent, a margin below: a limit's losses end there, the path's go on. The
// share must be worth a step: at least kDownShare of kDownOutcomes or
// more, and kDownLosses of them.
constexpr double kDownShare = 0.005;
constexpr double kDownMargin = 0.03;
constexpr double kDownOutcomes = 400;
constexpr double kDownLosses = 5;
// The outcomes looked at are those of what was sent over at least
// kDownSpan (at most kDownLongest, however few), from kDownSkip after the
// cut on: a bucket's burst, full again after the opening's round, answers
// more than its rate for a while.
constexpr std::int64_t kDownSpan = 300 * kMs;
constexpr std::int64_t kDownLongest = 2 * kSecond;
constexpr std::int64_t kDownSkip = 300 * kMs;
// A limit's losses end, a third of them at most left.
constexpr double kDownEnded = 1.0 / 3;

constexpr std::int64_t kDither = 8 * kMs;
// While the pace lets a window grown at a step out over a turn, the engines
// look for the room it gives this often.
constexpr std::int64_t kPaceStep = 2 * kMs;
constexpr std::int64_t kBucket = 100 * kMs;
// The opening's sends go out at this share of the window's rate (twice it
// while the window doubles), at most kSendBurst's worth at once and at
// least a few: a clump of a round trip's replies up to 20 ms long goes out
// as it came, one of 80 ms in pieces of a quarter. Against a token bucket
// of 5,000 a second with a burst of 100, 80 ms away, the opening sent in
// clumps lost its first queries at 2,000 a second and was cut there; spread,
// at 4,900 (in simulation; the whole run of 30,000 names: 0.38 of a
// hand-tuned rate before, 0.77 with the cut below that reads the rate
// the opening had reached). No row at 20 ms moved. Spread in smaller pieces
// (2 ms), the opening at 20 ms lost a few percent against buckets; the
// steady phase spread too gained nothing.
constexpr double kSendGain = 1.25;
constexpr double kOpeningSendGain = 2;
constexpr double kLeastBurst = 4;
constexpr std::int64_t kSendBurst = 20 * kMs;
// Sends that the pace lets out are looked for no more often than this.
constexpr std::int64_t kSendStep = kMs;
constexpr std::int64_t kTenths = 11; // the current tenth of a second and ten before it

} // namespace

void Pace::Trail::add(std::int64_t now, std::uint32_t n) {
  std::int64_t e = now / kBucket;
  auto i = static_cast<std::size_t>(e % kTenths);
  if (Epochs[i] != e) {
    Epochs[i] = e;
    Counts[i] = 0;
  }
  Counts[i] += n;
}

void Pace::Trail::sub(std::int64_t now) {
  std::int64_t e = now / kBucket;
  for (std::int64_t back = 0; back < kTenths; back++) {
    auto i = static_cast<std::size_t>((e - back) % kTenths);
    if (Epochs[i] == e - back && Counts[i] > 0) {
      Counts[i]--;
      return;
    }
  }
}

std::uint64_t Pace::Trail::sum(std::int64_t now) const {
  std::int64_t e = now / kBucket;
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < Counts.size(); i++)
    if (e - Epochs[i] < kTenths)
      total += Counts[i];
  return total;
}

void Pace::LastSecond::add(std::int64_t now) {
  std::int64_t ms = now / kMs;
  if (Head == INT64_MIN) {
    Head = ms;
  } else if (ms > Head) {
    // Milliseconds that left the span are cleared on the way.
    for (std::int64_t m = Head + 1; m <= std::min(ms, Head + 1000); m++) {
      auto i = static_cast<std::size_t>(m % 1000);
      Sum -= Counts[i];
      Counts[i] = 0;
    }
    Head = ms;
  }
  // A reply stamped a little before the newest counted is still this second's.
  if (ms > Head - 1000) {
    Counts[static_cast<std::size_t>(ms % 1000)]++;
    Sum++;
  }
}

std::uint64_t Pace::LastSecond::sum(std::int64_t now) const {
  std::int64_t ms = now / kMs;
  if (Head == INT64_MIN || ms - Head >= 1000)
    return 0;
  std::uint64_t total = Sum;
  // Milliseconds counted but out of the span by now.
  for (std::int64_t m = std::max<std::int64_t>(Head - 999, 0); m <= ms - 1000; m++)
    total -= Counts[static_cast<std::size_t>(m % 1000)];
  return total;
}

Pace::Pace(std::size_t ceiling, std::int64_t timeoutNs)
    : ceiling_(std::max<std::size_t>(ceiling, 1)), timeoutNs_(std::max<std::int64_t>(timeoutNs, 1)),
      window_(std::min(kInitialWindow, static_cast<double>(ceiling_))), lossAfter_(INT64_MAX) {}

std::size_t Pace::limit(std::int64_t now) const {
  if (phase_ == Phase::Hold)
    return now < holdUntil_ ? 0 : 1;
  if (phase_ == Phase::Probe)
    return 1;
  // A window of 10.5 is 10 for half of each few milliseconds and 11 for
  // the other half: at a small window one attempt is a tenth of the rate,
  // too coarse a step to settle just under a limit.
  // The window is a rate times the round trip; slow names hold their
  // places until the loss wait, and the rate needs that many places more.
  double places = level(now);
  double whole = std::floor(places);
  auto w = static_cast<std::size_t>(whole);
  if (static_cast<double>(now % kDither) < (places - whole) * static_cast<double>(kDither))
    w++;
  return std::clamp<std::size_t>(w, 1, ceiling_);
}

double Pace::level(std::int64_t now) const {
  double places = this->places();
  if (phase_ == Phase::Start || srtt_ == 0 || pacedAt_ == INT64_MIN)
    return places;
  auto since = static_cast<double>(std::max<std::int64_t>(now - pacedAt_, 0));
  return std::min(places, paced_ + places * since / static_cast<double>(srtt_));
}

void Pace::repace(std::int64_t now) {
  paced_ = level(now);
  pacedAt_ = std::max(pacedAt_, now);
}

void Pace::sent(std::int64_t now, std::uint32_t count) {
  repace(now);
  if (count == 0)
    return;
  if (firstSend_ == INT64_MIN)
    firstSend_ = now;
  sends_.add(now, count);
  sentBySend_.add(now, static_cast<int>(count));
}

void Pace::delivered(std::int64_t now, std::int64_t sentAt) {
  std::int64_t rtt = std::max<std::int64_t>(now - sentAt, 0);
  // RFC 6298's estimator, without its one-second floor: these are round
  // trips of single datagrams, not of a stream.
  if (srtt_ == 0) {
    srtt_ = std::max<std::int64_t>(rtt, 1);
    rttvar_ = rtt / 2;
  } else {
    rttvar_ = (3 * rttvar_ + std::abs(srtt_ - rtt)) / 4;
    srtt_ = std::max<std::int64_t>((7 * srtt_ + rtt) / 8, 1);
  }
  updateLossAfter();
  // The least round trip of the last ten seconds or so: the path itself,
  // without the queues that our own bursts build.
  if (now - minRttSince_ > kMinRttSpan) {
    previousMinRtt_ = minRtt_;
    minRtt_ = INT64_MAX;
    minRttSince_ = now;
  }
  minRtt_ = std::min(minRtt_, std::max<std::int64_t>(rtt, 1));
  replies_.add(now);
  answeredBySend_.add(sentAt);
  quickAnswers_++;
  lastReply_ = now;
  if (sentAt < lastCut_)
    return;
  deliveredSinceCut_++;
  switch (phase_) {
  case Phase::Start:
    window_ = std::min(window_ + (window_ < kFastStart ? 1 : kSlowStartStep),
                       static_cast<double>(ceiling_));
    break;
  case Phase::Probe:
    // The probe got through: climb back, on the clock.
    if (now - silentSince_ > kBanSilence && passedRate_ > 0) {
      // A ban earned under the rate a ban showed before says that rate was
      // read high (a bucket's burst, full again after the ban, answered
      // in the second before): lower it by as much again.
      banRate_ = banRate_ > 0 ? std::min(kUnderBan * banRate_, passedRate_) : passedRate_;
      bannedAt_ = now;
    } else if (now - silentSince_ > kBanSilence && openingRate_ > 0) {
      // Banned in the opening, whose replies tell no rate: the limit is
      // below what was answered just before the ban. Go back to a share
      // of that and probe up soon, not after a dwell at the few the
      // opening's tenth of a second showed; the next ban, if it comes,
      // tells the rate.
      topRate_ = openingRate_;
      rateKnown_ = false; // a share of what the opening answered, not the limit's rate
      top_ = std::max(1.0, topRate_ * turnSeconds() / kPlateau);
      probeSince_ =
          now + static_cast<std::int64_t>(kFallenDwellSeconds * static_cast<double>(kSecond));
      dwelt_ = true;
      openingRate_ = 0;
      climbing_ = true;
    }
    // Answering again within a second or so of a silence: an allowance per
    // second ran out and came back, and what was answered before it ran
    // out, in the run's first second too, was that allowance.
    if (now - silentSince_ <= kBanSilence && topRate_ >= 1)
      rateKnown_ = true;
    phase_ = Phase::Steady;
    backoff_ = 0;
    lastTick_ = now;
    // Straight back to the plateau: the limit answers again (a second's
    // allowance anew, a ban over), and doubling from one took seven round
    // trips, half a second at 80 ms.
    window_ = std::max(window_, plateau(now));
    break;
  case Phase::Steady:
  case Phase::Hold:
    break;
  }
}

std::uint32_t Pace::lost(std::int64_t now, std::int64_t sentAt) {
  if (srtt_ == 0) {
    // Nothing has ever come back: a resolver that is down or unreachable,
    // not one that limits us. Open the window whole, so that names move on
    // to the next resolver, or end, at the old pace.
    if (phase_ == Phase::Start)
      window_ = static_cast<double>(ceiling_);
    return 0;
  }
  if (sentAt < lastCut_)
    return 0; // sent before the last cut: that cut was the answer to it
  losses_.add(now);
  lostBySend_.add(sentAt);
  // A lost probe is a limit; otherwise the share lost must have risen.
  bool single = phase_ == Phase::Probe || phase_ == Phase::Hold || window_ < 2;
  std::uint32_t tag = epoch_;
  undo_[tag % undo_.size()].Losses++;
  if (single ? losses_.sum(now) >= 1 : overLimit(sentAt)) {
    cutSlots_[cuts_ % cutSlots_.size()] = sentAt / kSlot;
    // The opening's losses, when most of what it sent at the end was lost
    // (a base share still unknown then), were all the limit's: the window
    // climbed into it.
    if (cuts_ == 0 && baseKnown_ < kBaseOutcomes)
      openingCut_ = sentAt / kSlot;
    cut(now, sentAt);
  }
  return tag;
}

void Pace::foldBase(std::int64_t now, double dt) {
  double fade = std::exp(-dt / kBaseSeconds);
  baseLost_ *= fade;
  baseKnown_ *= fade;
  // Every attempt of a tenth has its outcome a loss threshold after it,
  // and a cut made on the tenths around it is known a second later.
  std::int64_t wait = lossAfter_ == INT64_MAX ? timeoutNs_ : lossAfter_;
  std::int64_t ready = (now - wait) / kSlot - 1 - kAfterCut;
  if (folded_ == INT64_MIN)
    folded_ = ready;
  for (std::int64_t e = std::max(folded_ + 1, ready - 300); e <= ready; e++) {
    bool nearCut = openingCut_ != INT64_MIN && e < openingCut_ + kAfterCut;
    for (std::size_t i = 0; i < std::min<std::uint64_t>(cuts_, cutSlots_.size()); i++)
      nearCut = nearCut || (e > cutSlots_[i] - kBeforeCut && e < cutSlots_[i] + kAfterCut);
    // Nor are those of a probe above the plateau: a token bucket loses
    // just what a creeping probe sends over its rate, a share that rises a
    // little each tenth, and learnt as the path's own it would never cut.
    // Random loss takes the same share at the plateau, where it is learnt.
    bool probing = probeSince_ != INT64_MIN && e * kSlot >= probeSince_ &&
                   window_ < static_cast<double>(ceiling_);
    if (nearCut || probing)
      continue;
    double lost = static_cast<double>(lostBySend_.sum(e, e));
    baseLost_ += lost;
    baseKnown_ += lost + static_cast<double>(answeredBySend_.sum(e, e));
  }
  folded_ = std::max(folded_, ready);
}

bool Pace::overLimit(std::int64_t sentAt) const {
  std::int64_t to = sentAt / kSlot;
  std::int64_t since = lastCut_ == INT64_MIN ? INT64_MIN : lastCut_ / kSlot;
  if (baseKnown_ < kBaseOutcomes) {
    // The attempts sent just before this one: a limit that ran out loses
    // all of them, slow names a share.
    double lost = 0, known = 0;
    for (std::int64_t e = to; e >= std::max(since, to - kShareSlots + 1) &&
                              (e > to - kUnknownSlots || known < kUnknownOutcomes);
         e--) {
      auto l = static_cast<double>(lostBySend_.sum(e, e));
      lost += l;
      known += l + static_cast<double>(answeredBySend_.sum(e, e));
    }
    return lost >= 3 && lost > kUnknownBase * known;
  }
  std::int64_t from = std::max(since, to - (kShareSlots - 1));
  auto lost = static_cast<double>(lostBySend_.sum(from, to));
  if (lost < 3)
    return false;
  double known = lost + static_cast<double>(answeredBySend_.sum(from, to));
  // One loss more than the base has seen: a few hundred outcomes at a
  // half percent have seen one or none, and read as none they would take
  // the path's next few for a limit.
  double share = std::clamp((baseLost_ + 1) / baseKnown_, 0.0, 1.0);
  double expected = share * known;
  return lost > expected + kChance * std::sqrt(expected * (1 - share)) + 2;
}

// Where epoch `e` lives in a ring of `size`: epochs before the clock's
// start (a fold that looks back from its first instants) are negative, and
// take their place as the later ones do.
static std::size_t ringIndex(std::int64_t e, std::int64_t size) {
  return static_cast<std::size_t>((e % size + size) % size);
}

double Pace::passingRate(std::int64_t sentAt) const {
  // The answers to the hundredths just before the first one with a loss:
  // the rate that was getting through when the limit began to bind.
  std::int64_t e = firstLossSlot(sentAt);
  if (e == INT64_MIN)
    return 0;
  auto answered = static_cast<double>(answeredBySend_.sum(e - kPassingSlots, e - 1));
  return answered * static_cast<double>(kSecond) / static_cast<double>(kPassingSlots * kSlot);
}

std::int64_t Pace::firstLossSlot(std::int64_t sentAt) const {
  // Among the latest hundredths up to `sentAt`'s (INT64_MIN: none lost).
  std::int64_t to = sentAt / kSlot;
  for (std::int64_t e = to - kShareSlots + 1; e <= to; e++)
    if (lostBySend_.sum(e, e) > 0)
      return e;
  return INT64_MIN;
}

double Pace::boundRate(std::int64_t sentAt) const {
  // The hundredths since the first one with a loss, among the latest: the
  // limit bound from then on. The answers in that first one are left out,
  // as they were mostly let through before it bound; a limit per second
  // that ran out answers none after it, and so gives no rate here.
  std::int64_t to = sentAt / kSlot;
  std::int64_t first = firstLossSlot(sentAt);
  if (first == INT64_MIN || to - first < 2)
    return -1; // too short a span to tell
  auto answered = static_cast<double>(answeredBySend_.sum(first + 1, to));
  return answered * static_cast<double>(kSecond) / static_cast<double>((to - first) * kSlot);
}

void Pace::BySend::add(std::int64_t sentAt, int n) {
  std::int64_t e = sentAt / kSlot;
  std::size_t i = ringIndex(e, static_cast<std::int64_t>(Counts.size()));
  if (Epochs[i] > e)
    return; // older than the span kept
  if (Epochs[i] != e) {
    Epochs[i] = e;
    Counts[i] = 0;
  }
  if (n < 0 && Counts[i] == 0)
    return;
  Counts[i] = static_cast<std::uint32_t>(static_cast<std::int64_t>(Counts[i]) + n);
}

std::uint64_t Pace::BySend::sum(std::int64_t fromEpoch, std::int64_t toEpoch) const {
  std::uint64_t total = 0;
  auto size = static_cast<std::int64_t>(Counts.size());
  for (std::int64_t e = std::max(fromEpoch, toEpoch - size + 1); e <= toEpoch; e++) {
    std::size_t i = ringIndex(e, size);
    if (Epochs[i] == e)
      total += Counts[i];
  }
  return total;
}

void Pace::cut(std::int64_t now, std::int64_t sentAt) {
  measureTo_ = INT64_MIN;
  Undo &undo = undo_[epoch_ % undo_.size()];
  undo = {true, phase_, window_, top_, topRate_, rateKnown_, undo.Losses, 0};
  bool wholeRound = phase_ != Phase::Start && deliveredSinceCut_ == 0;
  if (wholeRound) {
    // Nothing sent since the last cut came back: the resolver drops all
    // we send, or has banned us for a while. Down to one, and wait before
    // probing, longer each time, never past the timeout.
    // The level the replies showed before this stays the plateau.
    if (top_ == 0) {
      top_ = std::min(window_, anchor(now));
      topRate_ = repliesPerSecond(now);
      rateKnown_ = now - firstSend_ >= kSecond;
    }
    // If the silence lasts past a second (a limit per second answers
    // again at the next), it was a ban, earned by passing the rate of the
    // last second's answers before it: a bucket answers at most its rate and
    // its burst in any second, however the window climbed into it. (The
    // rate of the cut before is no bound: the window may have climbed far
    // past it since.) In the run's first second the answers are a part of
    // a second's, and tell no rate.
    if (phase_ != Phase::Hold && phase_ != Phase::Probe) {
      silentSince_ = now;
      // (The second that ended with the last answer: the loss wait since
      // holds none.)
      std::int64_t last = lastReply_ == INT64_MIN ? now : lastReply_;
      passedRate_ = last - firstSend_ >= kSecond ? repliesPerSecond(last) : 0;
      if (passedRate_ == 0)
        openingSilence();
    }
    window_ = 1;
    phase_ = Phase::Hold;
    backoff_ = backoff_ == 0 ? std::max(lossAfter_, kMinLossAfter) : backoff_ * 2;
    // A ban goes on for seconds and ends at a time of its own: probe for
    // its end more often (a probe is one name, a second of waiting after
    // it ended is a second's allowance).
    std::int64_t most =
        silentSince_ != INT64_MIN && now - silentSince_ > kBanSilence ? kBanProbe : kMaxHold;
    backoff_ = std::min({backoff_, timeoutNs_, most});
    holdUntil_ = now + backoff_;
  } else {
    // Within the run's first second the replies so far are part of a
    // second's: a token bucket with a small burst drops a tenth of a second
    // in, and its replies read as a rate were a sixth of it (a window of 4
    // where 30 were allowed, for the seconds of the dwell and the creep).
    // The answers to what was sent once the limit bound tell its rate then.
    // So through the whole opening: the second before its cut saw the
    // window climb, and its replies were half the rate it had reached (a
    // bucket of 5,000 a second, 80 ms away, first dropped at 4,900 a
    // second, in the run's second second, which answered 2,600).
    double rate = repliesPerSecond(now);
    double bound = -1;
    bool opening = now - firstSend_ < kSecond || phase_ == Phase::Start;
    if (opening) {
      bound = boundRate(sentAt);
      rate = std::max(rate, bound);
      openingRate_ = kAfterOpeningBan * passingRate(sentAt);
    }
    double a = std::max(1.0, rate * turnSeconds());
    top_ = std::min(window_, a);
    topRate_ = rate;
    rateKnown_ = !opening || now - firstSend_ >= kSecond || bound > 0;
    if (backToHeld_ != INT64_MIN) {
      held_ = topRate_; // the limit did not go back all the way
      backToHeld_ = INT64_MIN;
    }
    window_ = std::max(1.0, std::min(window_ * kCutFactor, a));
    phase_ = Phase::Steady;
    if (bound == 0) {
      spent(now);
    } else if (bound < 0 && opening) {
      // Too soon to tell: watch what was sent since, and what the window
      // sent before this cut, once the limit bound, is answered at: a
      // bucket's rate, or none at all once a second's allowance ran out.
      spentAfter_ = sentAt / kSlot;
      measureFrom_ = std::max(firstLossSlot(sentAt), sentAt / kSlot - kShareSlots) + 1;
      measureTo_ = now / kSlot;
    }
  }
  lastCut_ = now;
  deliveredSinceCut_ = 0;
  cuts_++;
  climbing_ = false;
  downSince_ = INT64_MIN;
  downLooked_ = phase_ != Phase::Steady;
  lookFrom_ = now + kDownSkip;
  losses_.clear();
  epoch_++;
  undo_[epoch_ % undo_.size()] = {}; // the new epoch's losses count from none
  probeSince_ = risingSince_ = INT64_MIN;
  lastTick_ = now;
}

void Pace::lateReply(std::int64_t now, std::int64_t sentAt, std::uint32_t tag) {
  std::int64_t least = std::min(minRtt_, previousMinRtt_);
  if (least == INT64_MAX)
    least = srtt_;
  if (now - sentAt <= kSlowTurns * least + kSlowMargin) {
    // Only late: a queue at a busy resolver, or jitter. Later attempts are
    // given that long, a margin more, and a cut made on it is taken back
    // at once.
    delivered(now, sentAt);
    tail_ = std::max(tail_, static_cast<double>(now - sentAt) * kTailMargin);
    updateLossAfter();
    notLost(now, sentAt, tag);
    return;
  }
  // Slow: an answer, for the rate the resolver gives, but one that held its
  // place in the window no longer than the loss wait and stays among the
  // outcomes counted lost there. Names whose servers are dead take the same
  // share at every rate, as the path's own loss does, and that share is
  // what a limit must rise above.
  replies_.add(now);
  slowAnswers_++;
  lastReply_ = now;
  if (tag == 0 || tag == epoch_ || tag > epoch_ || epoch_ - tag > undo_.size())
    return;
  // A cut made on losses that were only slow is taken back once nearly all
  // of them have come back; one made on a limit's drops among slow names
  // stands, however many slow names were lost beside them.
  Undo &u = undo_[tag % undo_.size()];
  if (!u.Valid || ++u.Late + kTakenBackSlack < kTakenBack * u.Losses)
    return;
  takeBack(tag);
}

void Pace::takeBack(std::uint32_t tag) {
  // The cut of epoch `tag`, and every cut since (they were made on the
  // window it left); once, as its other losses come back too.
  const Undo &u = undo_[tag % undo_.size()];
  if (u.Window >= window_) {
    window_ = u.Window;
    top_ = u.Top;
    topRate_ = u.TopRate;
    rateKnown_ = u.RateKnown;
    phase_ = u.Was == Phase::Hold || u.Was == Phase::Probe ? Phase::Steady : u.Was;
    backoff_ = 0;
  }
  for (std::uint32_t e = tag; e != epoch_; e++)
    undo_[e % undo_.size()].Valid = false;
}

void Pace::notLost(std::int64_t now, std::int64_t sentAt, std::uint32_t tag) {
  if (tag == 0)
    return;
  lostBySend_.add(sentAt, -1);
  if (tag == epoch_) {
    losses_.sub(now); // not a loss after all
    return;
  }
  // A loss behind a cut was no loss: the resolver was slow or our side
  // failed, it did not limit. Take that cut back at once.
  if (tag > epoch_ || epoch_ - tag > undo_.size())
    return;
  Undo &u = undo_[tag % undo_.size()];
  if (!u.Valid)
    return;
  takeBack(tag);
}

void Pace::openingSilence() {
  // Silent in the run's first second, with no cut before it to read a
  // rate from: if it turns out a ban, the climb back starts at what the
  // opening had answered over the time it took. At a long round trip the
  // opening has answered few by then, and a climb from a share of those
  // took seconds. After a cut in the opening, whose rate passing the limit
  // was read on its way up (sent spread, it is what the window sent, far
  // past the limit), no more than half what was answered over the time:
  // a bucket's rate and its burst over that time.
  if (lastReply_ == INT64_MIN)
    return;
  double rate = repliesPerSecond(lastReply_) * static_cast<double>(kSecond) /
                static_cast<double>(lastReply_ - firstSend_ + srtt_);
  openingRate_ = openingRate_ > 0 ? std::min(openingRate_, kAfterOpeningBan * rate) : rate;
}

void Pace::spent(std::int64_t now) {
  // Nothing answered since the limit bound, in the opening: a per-second
  // allowance spent (or a ban), which drops all that is sent until it comes
  // back, so the cut window sent now would be lost whole (a round trip's
  // worth: 120 names at 80 ms). Hold and probe, as after a round lost whole.
  spentAfter_ = INT64_MIN;
  silentSince_ = now;
  passedRate_ = 0;
  openingSilence();
  window_ = 1;
  phase_ = Phase::Hold;
  backoff_ = std::min({std::max(lossAfter_, kMinLossAfter), timeoutNs_, kMaxHold});
  holdUntil_ = now + backoff_;
}

void Pace::checkSpent(std::int64_t now) {
  // What the opening sent after the hundredth of its first cut's losses
  // and is due by now (a quarter past the least round trip): sent and no
  // answer among them says the allowance is spent; any answer, that it is
  // not.
  std::int64_t least = std::min(minRtt_, previousMinRtt_);
  if (least == INT64_MAX)
    least = srtt_;
  std::int64_t due = (now - least - least / 4) / kSlot - 1;
  if (measureTo_ != INT64_MIN && due >= measureTo_) {
    // What the window sent between the limit's first drop and the cut, at
    // more than the limit allows, was answered at its rate.
    auto answered = static_cast<double>(answeredBySend_.sum(measureFrom_, measureTo_));
    auto sent = static_cast<double>(sentBySend_.sum(measureFrom_, measureTo_));
    std::int64_t span = (measureTo_ - measureFrom_ + 1) * kSlot;
    measureTo_ = INT64_MIN;
    if (sent >= kSpentSends && answered > 0 && phase_ == Phase::Steady) {
      double rate = answered * static_cast<double>(kSecond) / static_cast<double>(span);
      double a = std::max(1.0, rate * turnSeconds());
      if (a > top_) {
        top_ = a;
        topRate_ = rate;
        rateKnown_ = true;
        window_ = std::max(window_, plateau(now));
      }
    }
  }
  if (spentAfter_ == INT64_MIN || due <= spentAfter_)
    return;
  if (answeredBySend_.sum(spentAfter_ + 1, due) > 0 || now - lastCut_ > kSecond)
    spentAfter_ = INT64_MIN;
  else if (sentBySend_.sum(spentAfter_ + 1, due) >= kSpentSends)
    spent(now);
}

bool Pace::tick(std::int64_t now, bool limited) {
  repace(now);
  if ((spentAfter_ != INT64_MIN || measureTo_ != INT64_MIN) && phase_ == Phase::Steady)
    checkSpent(now);
  std::int64_t interval = srtt_ == 0 ? 50 * kMs : std::clamp(srtt_, kMinTick, kMaxTick);
  if (now - lastTick_ < interval && !(phase_ == Phase::Hold && now >= holdUntil_))
    return false;
  double dt = static_cast<double>(now - lastTick_) / static_cast<double>(kSecond);
  lastTick_ = now;
  foldBase(now, dt);
  double fade = std::exp(-dt / kBaseSeconds);
  slowAnswers_ *= fade;
  quickAnswers_ *= fade;
  if (tail_ > 0) {
    tail_ *= std::exp2(-dt / kTailHalfLifeSeconds);
    updateLossAfter();
  }
  // Silent for long, even to the probes: down, not limiting. Go back to
  // the start, so that its names fail over at the old pace and the watch
  // can see it.
  // Four timeouts, saturated: a timeout of billions of seconds would wrap.
  std::int64_t giveUp = timeoutNs_ > INT64_MAX / 4 ? INT64_MAX : 4 * timeoutNs_;
  giveUp = std::max<std::int64_t>(giveUp, 10 * kSecond);
  if ((phase_ == Phase::Hold || phase_ == Phase::Probe) && lastReply_ != INT64_MIN &&
      now - lastReply_ > giveUp) {
    phase_ = Phase::Start;
    srtt_ = rttvar_ = 0;
    minRtt_ = previousMinRtt_ = INT64_MAX;
    lossAfter_ = INT64_MAX;
    window_ = std::max(window_, std::min(kInitialWindow, static_cast<double>(ceiling_)));
    top_ = topRate_ = 0;
    rateKnown_ = false;
    backoff_ = 0;
    return true;
  }
  switch (phase_) {
  case Phase::Hold:
    if (now >= holdUntil_)
      phase_ = Phase::Probe;
    return true;
  case Phase::Start:
  case Phase::Probe:
    return true;
  case Phase::Steady:
    break;
  }
  if (!limited) {
    // A window nobody fills tells nothing, so it does not grow. A gap of a
    // few round trips (an engine thread that missed its turns on a busy
    // machine) only pauses the way to a probe; a longer one (the barrier
    // between batches, the last names of a run) starts it again.
    if (idleSince_ == INT64_MIN)
      idleSince_ = now;
    if (now - idleSince_ >= kIdleRestart)
      probeSince_ = risingSince_ = INT64_MIN;
    return true;
  }
  idleSince_ = INT64_MIN;
  if (!stepDown(now))
    recover(now, dt);
  return true;
}

void Pace::recover(std::int64_t now, double dt) {
  if (banRate_ > 0 && now - bannedAt_ > kBanMemory)
    banRate_ = 0;
  double ceiling = banCeiling(now);
  double target = plateau(now);
  if (window_ < target) {
    // Back to the plateau quickly: double while far, half the gap when near.
    window_ = std::min(target, window_ + std::max(1.0, std::min(window_, (target - window_) / 2)));
  } else if (!probe(now, dt)) {
    return;
  }
  window_ = std::min(window_, ceiling);
}

bool Pace::probe(std::int64_t now, double dt) {
  bool fallen = held_ > kFallenShare * topRate_;
  if (probeSince_ == INT64_MIN) {
    double dwell = fallen ? kFallenDwellSeconds : kDwellSeconds;
    probeSince_ = now + static_cast<std::int64_t>(dwell * static_cast<double>(kSecond));
    dwelt_ = false;
  }
  if (now < probeSince_)
    return false;
  double rate = repliesPerSecond(now);
  if (!dwelt_) {
    // A whole dwell without loss: this rate was held, and a return to
    // the rate held before (if that was it) went well.
    dwelt_ = true;
    held_ = std::max(held_, rate);
    backToHeld_ = INT64_MIN;
  }
  double growth;
  if (climbing_) {
    // Under a limit that no loss has shown yet, only a ban: the next ban
    // comes wherever the rate passes it, so the way there is taken at the
    // probe's fastest, not at a creep that leaves seconds below it.
    growth = kMaxProbeRate;
  } else if (rate <= kRoseShare * topRate_) {
    risingSince_ = INT64_MIN;
    growth = std::max(fallen ? kFallenCreepRate : kCreepRate,
                      kCloseGap * (1 - rate / std::max(topRate_, 1.0)));
  } else {
    if (risingSince_ == INT64_MIN)
      risingSince_ = now;
    if (rate > kBackToHeldShare * topRate_ && held_ > kRoseShare * rate &&
        backToHeld_ == INT64_MIN) {
      backToHeld_ = now;
      topRate_ = held_;
      rateKnown_ = true;
      top_ = std::max(top_, held_ * turnSeconds() / kPlateau);
      probeSince_ = INT64_MIN;
      return false;
    }
    double tau = static_cast<double>(now - risingSince_) / static_cast<double>(kSecond);
    growth = std::min(kMaxProbeRate, kProbeRate * std::exp2(tau / kProbeDoublingSeconds));
  }
  window_ += std::max(window_ * growth * dt, 0.0);
  return true;
}

double Pace::lostShare(std::int64_t fromSentAt, std::int64_t toSentAt, double &known) const {
  std::int64_t from = fromSentAt / kSlot, to = toSentAt / kSlot;
  if (to < from) {
    known = 0;
    return 0;
  }
  auto lost = static_cast<double>(lostBySend_.sum(from, to));
  known = lost + static_cast<double>(answeredBySend_.sum(from, to));
  return known > 0 ? lost / known : 0;
}

static bool toldBy(std::int64_t span, double known) {
  return span >= kDownLongest || (span >= kDownSpan && known >= kDownOutcomes);
}

bool Pace::stepDown(std::int64_t now) {
  // The outcomes of what was sent up to here are known by now.
  std::int64_t settled = now - lossAfter_ - kSlot;
  if (!downLooked_ && lossAfter_ != INT64_MAX) {
    // What the cut left was sent from a round trip after it on.
    std::int64_t from = lookFrom_ + srtt_;
    double known = 0;
    double share = lostShare(from, settled, known);
    if (!toldBy(settled - from, known))
      return false;
    downLooked_ = true;
    if (share < kDownShare || share * known < kDownLosses)
      return false;
    downShare_ = share;
    downFrom_ = window_;
    downSince_ = now;
    // Down to what was answered of what was sent then, and a margin: a
    // limit's rate, or the path's share below the rate sent.
    double answered =
        (1 - share) * known * static_cast<double>(kSecond) / static_cast<double>(settled - from);
    window_ = std::max(1.0, std::min(window_ * (1 - share), answered * turnSeconds()) *
                                (1 - kDownMargin));
    return true;
  }
  if (downSince_ == INT64_MIN)
    return false;
  std::int64_t from = downSince_ + srtt_;
  double known = 0;
  double share = lostShare(from, settled, known);
  if (!toldBy(settled - from, known))
    return true; // hold the step until it tells
  downSince_ = INT64_MIN;
  if (share <= kDownEnded * downShare_) {
    // A limit: this rate holds, and the share learnt at the higher one was
    // its loss, not the path's.
    top_ = window_ / kPlateau;
    topRate_ = repliesPerSecond(now);
    rateKnown_ = now - firstSend_ >= kSecond;
    baseLost_ = baseKnown_ = 0;
    probeSince_ = risingSince_ = INT64_MIN;
    // Still a share lost: the rate read was still a little high. Look again.
    if (share >= kDownShare) {
      downLooked_ = false;
      lookFrom_ = now;
    }
  } else {
    window_ = std::max(window_, downFrom_); // the path's own: back up
  }
  return true;
}

double Pace::banCeiling(std::int64_t now) const {
  // Under a rate that earned a ban, for a while: a ban costs seconds of
  // nothing, more than all the probes above it would win.
  auto ceiling = static_cast<double>(ceiling_);
  if (banRate_ > 0 && now - bannedAt_ <= kBanMemory)
    ceiling = std::min(ceiling, std::max(1.0, kUnderBan * banRate_ * turnSeconds()));
  return ceiling;
}

double Pace::plateau(std::int64_t now) const {
  double ceiling = banCeiling(now);
  return top_ > 0 ? std::max(1.0, std::min(kPlateau * top_, ceiling)) : ceiling;
}

std::int64_t Pace::nextTick() const {
  // Sends the pace lets out come on the clock.
  std::int64_t sendsDue = INT64_MAX;
  if (double rate = sendRate(); rate > 0 && sendsAt_ != INT64_MIN && sendTokens_ < 1)
    sendsDue = sendsAt_ + std::max(static_cast<std::int64_t>(std::ceil((1 - sendTokens_) / rate)),
                                   kSendStep);
  return std::min(sendsDue, clockDue());
}

std::int64_t Pace::clockDue() const {
  // Room that the pace lets out over a turn comes on the clock, not with
  // replies: look again soon. Only the steady phase is paced (the opening
  // grows with its replies; a hold and a probe have a limit of their own).
  if (phase_ == Phase::Steady && srtt_ != 0 && pacedAt_ != INT64_MIN && paced_ + 1 <= places())
    return pacedAt_ + kPaceStep;
  switch (phase_) {
  case Phase::Hold:
    return holdUntil_;
  case Phase::Steady:
    if (spentAfter_ != INT64_MIN || measureTo_ != INT64_MIN)
      return lastTick_ + kMinTick; // watching for a spent allowance, or the limit's rate
    return lastTick_ + std::clamp(srtt_, kMinTick, kMaxTick);
  case Phase::Start:
  case Phase::Probe:
    break;
  }
  return INT64_MAX;
}

double Pace::sendRate() const {
  // Only the opening: after it the window is let out over a turn where it
  // steps up (level()), and its sends follow the replies of sends that
  // went out spread.
  if (srtt_ == 0 || phase_ != Phase::Start)
    return 0;
  double gain = window_ < kFastStart ? kOpeningSendGain : kSendGain;
  return gain * window_ / static_cast<double>(srtt_);
}

double Pace::sendBurst() const {
  return std::max(kLeastBurst, sendRate() * static_cast<double>(kSendBurst));
}

std::size_t Pace::takeSends(std::int64_t now) {
  double rate = sendRate();
  if (rate == 0) {
    sendsAt_ = INT64_MIN;
    return kUnpacedSends;
  }
  double burst = sendBurst();
  if (sendsAt_ == INT64_MIN)
    sendTokens_ = burst;
  else
    sendTokens_ += rate * static_cast<double>(std::max<std::int64_t>(now - sendsAt_, 0));
  sendTokens_ = std::min(sendTokens_, burst);
  sendsAt_ = std::max(sendsAt_, now);
  double whole = std::floor(sendTokens_);
  sendTokens_ -= whole;
  return static_cast<std::size_t>(whole);
}

void Pace::giveBack(std::size_t sends) {
  // Not pacing, or what was taken while it did not (unbounded, and
  // another engine's take may have started the pace since).
  if (sendsAt_ == INT64_MIN || sends >= kUnpacedSends / 2)
    return;
  sendTokens_ = std::min(sendTokens_ + static_cast<double>(sends), sendBurst());
}

double Pace::repliesPerSecond(std::int64_t now) const {
  // In the run's first second it is what came so far, not scaled up: a
  // limit per second may let all of its allowance through at once.
  return static_cast<double>(replies_.sum(now));
}

double Pace::anchor(std::int64_t now) const {
  // The rate the replies showed times the round trip: the smoothed one,
  // but at most a quarter above the least seen lately. A burst of ours
  // queued at the resolver inflates the smoothed round trip (twice or
  // thrice the path's at the start of a run), and a window sized by it
  // would overshoot once the queue drains; the least alone would leave
  // the window short of the rate by the path's own jitter.
  return std::max(1.0, repliesPerSecond(now) * turnSeconds());
}

double Pace::places() const {
  // By the smoothed round trip, not the least: against a server on the
  // same machine the least is tens of microseconds, while an attempt's
  // turn is the engines' and the server's time on the CPUs, milliseconds.
  double w = window_;
  if (spread_ > 0 && srtt_ > 0)
    w = std::min(w, std::max(1.0, spread_ * static_cast<double>(srtt_) /
                                      static_cast<double>(kSecond)));
  return std::min(w * holdFactor(), static_cast<double>(ceiling_));
}

void Pace::spreadOver(std::uint64_t names) {
  spread_ = static_cast<double>(names) / kSpreadSeconds;
}

double Pace::holdFactor() const {
  // Only slow answers count: a limit's drops never come back, and places
  // given for them would send more into the limit.
  double known = slowAnswers_ + quickAnswers_;
  if (known < kBaseOutcomes || lossAfter_ == INT64_MAX || srtt_ == 0)
    return 1;
  double share = slowAnswers_ / known;
  double wait = static_cast<double>(lossAfter_) / static_cast<double>(srtt_);
  return 1 + share * std::max(0.0, wait - 1);
}

double Pace::turnSeconds() const {
  std::int64_t least = std::min(minRtt_, previousMinRtt_);
  std::int64_t turn = least == INT64_MAX ? srtt_ : std::min(srtt_, least + least / 4);
  return static_cast<double>(turn) / static_cast<double>(kSecond);
}

void Pace::updateLossAfter() {
  if (srtt_ == 0) {
    lossAfter_ = INT64_MAX;
    return;
  }
  std::int64_t after = std::max({srtt_ + 4 * rttvar_, 2 * srtt_, kMinLossAfter,
                                 static_cast<std::int64_t>(std::min(tail_, 1e18))});
  lossAfter_ = std::min(after, timeoutNs_);
}

} // namespace orvane

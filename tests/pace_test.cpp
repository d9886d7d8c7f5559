// The window per resolver as a pure unit: events and a clock of the test's
// own, so every case runs the same on a loaded machine. Tables of events
// for the rules, and a simulated resolver that drops what is over its rate
// for the whole behaviour.

#include "resolve/pace.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <deque>
#include <functional>
#include <queue>
#include <random>
#include <string>
#include <vector>

namespace orvane {
namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kSecond = 1000 * kMs;
constexpr std::int64_t kTimeout = 3 * kSecond;

// Replies every attempt of the window, `rounds` times, one round trip
// apart; returns the time after the last round.
std::int64_t answerRounds(Pace &p, std::int64_t now, int rounds, std::int64_t rtt) {
  for (int r = 0; r < rounds; r++) {
    std::size_t n = p.limit(now);
    for (std::size_t i = 0; i < n; i++)
      p.sent(now);
    now += rtt;
    for (std::size_t i = 0; i < n; i++)
      p.delivered(now, now - rtt);
    p.tick(now, true);
  }
  return now;
}

// Two seconds of rounds: the window is at the ceiling, and the last
// second's replies show the rate it gives.
std::int64_t settle(Pace &p, std::int64_t rtt = 20 * kMs) {
  return answerRounds(p, 0, static_cast<int>(2 * kSecond / rtt), rtt);
}

TEST(Pace, WithoutLossTheWindowReachesTheCeilingWithinTwoDozenRoundTrips) {
  for (std::size_t ceiling : {1u, 20u, 500u, 1000u}) {
    SCOPED_TRACE(ceiling);
    Pace p(ceiling, kTimeout);
    EXPECT_GE(p.limit(0), std::min<std::size_t>(ceiling, 32));
    answerRounds(p, 0, 24, 20 * kMs);
    EXPECT_EQ(p.limit(24 * 20 * kMs), ceiling);
    EXPECT_EQ(p.cuts(), 0u);
  }
}

TEST(Pace, ASilentResolverIsNotALimitingOne) {
  // Nothing ever came back: the losses are the timeouts themselves, and
  // they open the window instead of cutting it, so names reach the next
  // resolver (or their verdict) at the pace of a fixed window.
  Pace p(1000, kTimeout);
  EXPECT_EQ(p.lossAfter(), INT64_MAX);
  for (int i = 0; i < 32; i++)
    p.sent(0);
  EXPECT_EQ(p.lost(kTimeout, 0), 0u);
  EXPECT_EQ(p.limit(kTimeout), 1000u);
  EXPECT_EQ(p.cuts(), 0u);
}

TEST(Pace, LossesOfOneRoundCutOnce) {
  Pace p(1000, kTimeout);
  std::int64_t now = settle(p);
  ASSERT_EQ(p.limit(now), 1000u);
  std::int64_t sentAt = now;
  for (int i = 0; i < 1000; i++)
    p.sent(sentAt);
  now += p.lossAfter();
  // Every attempt of the round is lost; only the first losses cut.
  for (int i = 0; i < 1000; i++)
    p.lost(now, sentAt);
  EXPECT_EQ(p.cuts(), 1u);
  std::size_t after = p.limit(now);
  EXPECT_GE(after, 1u);
  EXPECT_LE(after, 700u);
  // Whatever is sent after the cut counts again.
  std::size_t window = p.limit(now);
  for (std::size_t i = 0; i < window; i++)
    p.sent(now + kMs);
  now += kMs + p.lossAfter();
  for (std::size_t i = 0; i < window; i++)
    p.lost(now, now - p.lossAfter());
  EXPECT_EQ(p.cuts(), 2u);
}

TEST(Pace, AFewLossesAmongManyRepliesAreTheNetworksNotALimit) {
  Pace p(1000, kTimeout);
  std::int64_t now = settle(p);
  // One loss in a few thousand queries: no cut.
  p.lost(now, now - p.lossAfter());
  EXPECT_EQ(p.cuts(), 0u);
  EXPECT_EQ(p.limit(now), 1000u);
}

TEST(Pace, ARoundLostWholeHoldsThenProbesWithOne) {
  Pace p(1000, kTimeout);
  std::int64_t now = settle(p);
  auto loseAll = [&](std::int64_t sentAt, int n) {
    for (int i = 0; i < n; i++)
      p.sent(sentAt);
    now = sentAt + p.lossAfter();
    for (int i = 0; i < n; i++)
      p.lost(now, sentAt);
  };
  loseAll(now, 1000); // the first cut
  loseAll(now + kMs, static_cast<int>(p.limit(now + kMs)));
  ASSERT_EQ(p.cuts(), 2u);
  // Nothing sent since the first cut came back: down to one, after a hold.
  EXPECT_EQ(p.limit(now), 0u);
  EXPECT_TRUE(p.holding(now));
  std::vector<std::int64_t> holds;
  for (int probe = 0; probe < 7; probe++) {
    std::int64_t until = p.nextTick();
    ASSERT_GT(until, now);
    holds.push_back(until - now);
    EXPECT_EQ(p.limit(until - 1), 0u);
    p.tick(until, true);
    ASSERT_EQ(p.limit(until), 1u) << "probe " << probe;
    loseAll(until, 1); // the probe is lost too
  }
  // Each hold is longer than the one before it, up to a second, until the
  // silence has lasted as a ban does: then a probe every quarter second. A
  // ban ends at a time of its own, and a probe a timeout apart finds its
  // end late.
  std::size_t longest = static_cast<std::size_t>(
      std::max_element(holds.begin(), holds.end()) - holds.begin());
  for (std::size_t i = 1; i <= longest; i++)
    EXPECT_GE(holds[i], holds[i - 1]);
  EXPECT_LE(holds[longest], kSecond);
  EXPECT_GT(longest, 0u);
  EXPECT_EQ(holds.back(), 250 * kMs);
  // Silent long, even to probes: down, not limiting. The window opens
  // again, so that names fail over and the watch sees them.
  for (int i = 0; i < 80; i++) {
    std::int64_t until = p.nextTick();
    p.tick(until, true);
    if (p.limit(until) > 1) {
      now = until;
      break;
    }
    loseAll(until, 1);
  }
  EXPECT_GE(p.limit(now), 32u);
  EXPECT_EQ(p.lossAfter(), INT64_MAX);
}

TEST(Pace, RecoveryRunsOnTheClockWithoutWaitingForReplies) {
  for (bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "window filled" : "window not filled");
    Pace p(100, kTimeout);
    std::int64_t now = settle(p);
    ASSERT_EQ(p.limit(now), 100u);
    for (int i = 0; i < 100; i++)
      p.sent(now);
    now += p.lossAfter();
    for (int i = 0; i < 20; i++)
      p.lost(now, now - p.lossAfter());
    ASSERT_EQ(p.cuts(), 1u);
    std::size_t cut = p.limit(now);
    ASSERT_LE(cut, 70u);
    // Ticks alone: the replies that the cut window lets through are not
    // needed to climb back to just under where the loss appeared, and a
    // long while without loss probes above it. A window nobody fills is
    // not grown.
    for (int i = 0; i < 10; i++)
      p.tick(now += 20 * kMs, limited);
    if (!limited) {
      EXPECT_EQ(p.limit(now), cut);
      continue;
    }
    EXPECT_GE(p.limit(now), 90u);
    EXPECT_LE(p.limit(now), 99u);
    for (int i = 0; i < 500; i++)
      p.tick(now += 20 * kMs, limited);
    EXPECT_EQ(p.limit(now), 100u);
  }
}

TEST(Pace, TheRateAResolverAllowsIsOneSecondsAnswersHoweverTheyBunch) {
  // A limit per second of the clock that answers its whole allowance in the
  // first 60 ms of each second: any second-long span holds one allowance,
  // while a span a little longer can hold most of two.
  constexpr int kAllowance = 300;
  constexpr std::int64_t kBurst = 60 * kMs;
  Pace p(1000, kTimeout);
  std::int64_t next = 0;
  for (std::int64_t now = 0; now < 4 * kSecond; now += kMs) {
    std::int64_t intoSecond = now % kSecond;
    // Replies spread evenly over the burst, one every kBurst / kAllowance.
    while (intoSecond < kBurst && next <= intoSecond) {
      p.delivered(now, now - 20 * kMs);
      next += kBurst / kAllowance;
    }
    if (intoSecond >= kBurst)
      next = 0;
    if (now >= 2 * kSecond && now % (10 * kMs) == 0) {
      double rate = p.repliesPerSecond(now);
      ASSERT_LE(rate, 1.05 * kAllowance) << "at " << now / kMs << " ms";
      ASSERT_GE(rate, 0.95 * kAllowance) << "at " << now / kMs << " ms";
    }
  }
}

TEST(Pace, AFractionalWindowIsKeptOnAverage) {
  // At a window of ten, one attempt is a tenth of the rate: 10.5 must be
  // 10.5 over time, or the window cannot settle between 10 and 11.
  Pace p(15, kTimeout);
  std::int64_t now = settle(p);
  ASSERT_EQ(p.limit(now), 15u);
  for (int i = 0; i < 15; i++)
    p.sent(now);
  now += p.lossAfter();
  for (int i = 0; i < 5; i++)
    p.lost(now, now - p.lossAfter());
  ASSERT_EQ(p.cuts(), 1u);
  double window = p.window();
  ASSERT_GT(window - std::floor(window), 0.2) << window;
  ASSERT_LT(window - std::floor(window), 0.8) << window;
  double sum = 0;
  for (std::int64_t ms = 0; ms < 1000; ms++) {
    std::size_t limit = p.limit(now + ms * kMs);
    ASSERT_GE(static_cast<double>(limit), std::floor(window));
    ASSERT_LE(static_cast<double>(limit), std::ceil(window));
    sum += static_cast<double>(limit);
  }
  EXPECT_NEAR(sum / 1000, window, 0.1);
}

TEST(Pace, ACutOnRepliesThatWereOnlyLateIsTakenBack) {
  Pace p(100, kTimeout);
  std::int64_t now = settle(p);
  ASSERT_EQ(p.limit(now), 100u);
  std::int64_t sentAt = now;
  for (int i = 0; i < 100; i++)
    p.sent(sentAt);
  now += p.lossAfter();
  std::vector<std::uint32_t> tags;
  for (int i = 0; i < 40; i++)
    tags.push_back(p.lost(now, sentAt));
  ASSERT_EQ(p.cuts(), 1u);
  ASSERT_LT(p.limit(now), 100u);
  std::int64_t before = p.lossAfter();
  now += 200 * kMs;
  for (std::uint32_t tag : tags)
    p.lateReply(now, sentAt, tag);
  EXPECT_EQ(p.limit(now), 100u);
  // Slow answers are not waited for longer: they leave the window at the
  // quick answers' wait, holding their slots, not the rate.
  EXPECT_EQ(p.lossAfter(), before);
}

// A cut stands while some of the losses it was made on never come back:
// those are a limit's, however many slow names were lost beside them.
// With a third of the names slow, nine in ten of the losses of the
// opening's cut, made at a limit's first drops, were slow names, and
// taking it back on them sent the window back over the limit.
TEST(Pace, ACutStandsOnLossesThatNeverCameBack) {
  const struct {
    int late; // of the cut's own losses, answered seconds later
    bool takenBack;
  } cases[] = {{101, true}, {97, true}, {91, false}, {50, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.late) + " came back late");
    Pace p(1000, kTimeout);
    p.sent(0, 250);
    for (int i = 0; i < 100; i++)
      p.delivered(20 * kMs, 0);
    std::int64_t now = p.lossAfter();
    std::vector<std::uint32_t> tags;
    while (p.cuts() == 0 && tags.size() < 150)
      tags.push_back(p.lost(now, 0));
    // Most of the round lost: a limit, on the 101st loss.
    ASSERT_EQ(p.cuts(), 1u);
    ASSERT_EQ(tags.size(), 101u);
    double cut = p.window();
    for (int i = 0; i < c.late; i++)
      p.lateReply(2500 * kMs, 0, tags[static_cast<std::size_t>(i)]);
    if (c.takenBack)
      EXPECT_GT(p.window(), cut);
    else
      EXPECT_EQ(p.window(), cut);
  }
}

TEST(Pace, OnlySilenceIsALoss) {
  // An attempt counted lost that then ends with an ICMP unreachable or a
  // local failure was no silence: the resolver is gone or our side failed,
  // neither of which a smaller window helps. Its loss is given back whole,
  // before a cut (it no longer counts towards one) and after one (the cut
  // is taken back), and it teaches the round trip nothing.
  for (bool beforeCut : {true, false}) {
    SCOPED_TRACE(beforeCut ? "before a cut" : "after a cut");
    Pace p(100, kTimeout);
    std::int64_t now = settle(p);
    ASSERT_EQ(p.limit(now), 100u);
    std::int64_t rtt = p.roundTrip();
    std::int64_t sentAt = now;
    for (int i = 0; i < 100; i++)
      p.sent(sentAt);
    now += p.lossAfter();
    int losses = beforeCut ? 1 : 40;
    std::vector<std::uint32_t> tags;
    for (int i = 0; i < losses; i++)
      tags.push_back(p.lost(now, sentAt));
    ASSERT_EQ(p.cuts(), beforeCut ? 0u : 1u);
    for (std::uint32_t tag : tags)
      p.notLost(now + kMs, sentAt, tag);
    EXPECT_EQ(p.limit(now + kMs), 100u);
    EXPECT_EQ(p.roundTrip(), rtt);
    if (beforeCut) {
      // One more loss is one, not the second of two.
      p.lost(now + kMs, sentAt);
      EXPECT_EQ(p.cuts(), 0u);
    }
  }
}

TEST(Pace, NeverAboveTheCeilingNorBelowOneOutsideAHold) {
  std::mt19937 random(7);
  for (std::size_t ceiling : {1u, 3u, 64u, 1000u}) {
    SCOPED_TRACE(ceiling);
    Pace p(ceiling, kTimeout);
    std::int64_t now = 0;
    std::deque<std::int64_t> flight;
    for (int step = 0; step < 20000; step++) {
      now += static_cast<std::int64_t>(random() % 5) * kMs;
      while (flight.size() < p.limit(now)) {
        flight.push_back(now);
        p.sent(now);
      }
      if (!flight.empty()) {
        std::int64_t sentAt = flight.front();
        flight.pop_front();
        switch (random() % 4) {
        case 0:
          p.lost(std::max(now, sentAt + std::min(p.lossAfter(), kTimeout)), sentAt);
          break;
        case 1:
          p.lateReply(now + 300 * kMs, sentAt, p.lost(now, sentAt));
          break;
        default:
          p.delivered(now, sentAt);
        }
      }
      p.tick(now, random() % 2 == 0);
      std::size_t limit = p.limit(now);
      ASSERT_LE(limit, ceiling);
      if (!p.holding(now)) {
        ASSERT_GE(limit, 1u);
      }
    }
  }
}

// What a simulated resolver and its path do with one query sent `now`: the
// delay of its reply, or -1 when none comes.
using Shape = std::function<std::int64_t(std::int64_t now)>;

// A resolver that answers each client at most `perSecond` queries in each
// second of the clock and drops the rest without a reply, a round trip of
// `rtt` (or any other Shape); an engine that always has names waiting, and
// as many slots as the ceiling: an attempt holds one until its reply or the
// timeout, and its place in the window until it counts lost. Steps of 1 ms.
class LimitedResolver {
public:
  LimitedResolver(std::size_t ceiling, std::int64_t rtt) : pace_(ceiling, kTimeout), rtt_(rtt) {}
  LimitedResolver(std::size_t ceiling, Shape shape)
      : pace_(ceiling, kTimeout), shape_(std::move(shape)) {}

  struct Totals {
    std::uint64_t sent = 0, answered = 0, dropped = 0;
  };

  // Runs for `duration` at `perSecond`; returns what happened meanwhile.
  Totals run(std::int64_t duration, std::uint64_t perSecond, std::vector<double> *windows = nullptr) {
    Totals t;
    std::int64_t end = now_ + duration;
    while (now_ < end) {
      now_ += kMs;
      while (!replies_.empty() && replies_.top().first <= now_) {
        settle(attempts_[replies_.top().second], true);
        replies_.pop();
      }
      // Attempts leave these queues in the order they were sent.
      while (!unlost_.empty()) {
        Attempt &a = attempts_[unlost_.front()];
        if (!a.Done && now_ - a.SentAt < pace_.lossAfter())
          break;
        if (!a.Done) {
          inFlight_--;
          a.Lost = true;
          a.Tag = pace_.lost(now_, a.SentAt);
        }
        unlost_.pop_front();
      }
      while (!open_.empty()) {
        Attempt &a = attempts_[open_.front()];
        if (!a.Done && now_ - a.SentAt < kTimeout)
          break;
        settle(a, false);
        open_.pop_front();
      }
      // A busy machine's engine thread that misses its turns: it sends
      // nothing meanwhile, and nothing waited for room.
      bool stalled = stallEvery_ > 0 && now_ % stallEvery_ < kStall;
      pace_.tick(now_, !stalled);
      // As an engine sends: what the window and the pace let out.
      std::size_t sends = stalled ? 0 : pace_.takeSends(now_);
      while (sends > 0 && inFlight_ < pace_.limit(now_) && outstanding_ < pace_.ceiling() &&
             names_ != 0) {
        sends--;
        if (names_ > 0)
          names_--;
        std::int64_t second = now_ / kSecond;
        if (second != bucket_) {
          bucket_ = second;
          used_ = 0;
        }
        std::int64_t delay = shape_ ? shape_(now_) : used_++ < perSecond ? rtt_ : -1;
        bool answered = delay >= 0;
        std::size_t i = attempts_.size();
        attempts_.push_back({now_, answered ? now_ + delay : -1});
        if (answered)
          replies_.push({now_ + delay, i});
        unlost_.push_back(i);
        open_.push_back(i);
        inFlight_++;
        outstanding_++;
        pace_.sent(now_);
        t.sent++;
        (answered ? t.answered : t.dropped)++;
      }
      pace_.giveBack(sends);
      if (windows && now_ % (100 * kMs) == 0)
        windows->push_back(pace_.window());
    }
    return t;
  }

  const Pace &pace() const { return pace_; }
  // From now on only `names` more are sent, as in a run of that many
  // (before: as many as the window takes).
  void namesLeft(std::int64_t names) { names_ = names; }
  Pace &pacer() { return pace_; }
  // From now on the engine misses its turns for kStall every `period`.
  void stallEvery(std::int64_t period) { stallEvery_ = period; }
  static constexpr std::int64_t kStall = 40 * kMs;

private:
  struct Attempt {
    std::int64_t SentAt;
    std::int64_t ReplyAt; // -1: dropped
    bool Lost = false;
    bool Done = false;
    std::uint32_t Tag = 0;
  };

  // In flight as the window counts it: neither ended nor counted lost.
  bool counted(const Attempt &a) const { return !a.Done && !a.Lost; }

  void settle(Attempt &a, bool replied) {
    if (a.Done)
      return;
    outstanding_--;
    if (counted(a))
      inFlight_--;
    a.Done = true;
    if (replied)
      a.Lost ? pace_.lateReply(now_, a.SentAt, a.Tag) : pace_.delivered(now_, a.SentAt);
    else if (!a.Lost)
      pace_.lost(now_, a.SentAt);
  }

  Pace pace_;
  std::int64_t rtt_;
  std::int64_t now_ = 123 * kMs; // not on a second's edge
  std::vector<Attempt> attempts_;
  Shape shape_;
  // Replies by when they come, the soonest first: delays differ by name.
  std::priority_queue<std::pair<std::int64_t, std::size_t>,
                      std::vector<std::pair<std::int64_t, std::size_t>>, std::greater<>>
      replies_;
  std::deque<std::size_t> unlost_, open_;
  std::size_t inFlight_ = 0;
  std::size_t outstanding_ = 0; // every attempt not ended: its slot, as many as the ceiling
  std::int64_t bucket_ = -1;
  std::uint64_t used_ = 0;
  std::int64_t stallEvery_ = 0;
  std::int64_t names_ = -1; // left to send (-1: no end)
};

TEST(Pace, FindsTheRateAResolverAllowsAndKeepsLossesRare) {
  const struct {
    std::uint64_t perSecond;
    std::size_t ceiling;
    std::int64_t rtt;
    std::uint64_t before = 0; // a limit held for 20 s first (0: none)
    double lossShare = 0.006; // of the queries, at most
  } cases[] = {
      {1500, 1000, 20 * kMs},
      {500, 1000, 20 * kMs},
      {1500, 500, 20 * kMs}, // one of two engines
      {5000, 1000, 50 * kMs},
      {200, 1000, 20 * kMs},
      // A limit that fell and stays down: the window probes it more often,
      // in case it comes back, and that must stay cheap.
      {500, 1000, 20 * kMs, 1500, 0.009},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.perSecond) + "/s, ceiling " + std::to_string(c.ceiling) +
                 ", round trip " + std::to_string(c.rtt / kMs) + " ms" +
                 (c.before > 0 ? ", after " + std::to_string(c.before) + "/s" : ""));
    LimitedResolver r(c.ceiling, c.rtt);
    if (c.before > 0)
      r.run(20 * kSecond, c.before);
    LimitedResolver::Totals start = r.run(5 * kSecond, c.perSecond);
    LimitedResolver::Totals steady = r.run(60 * kSecond, c.perSecond);
    double rate = static_cast<double>(steady.answered) / 60;
    EXPECT_GE(rate, 0.95 * static_cast<double>(c.perSecond));
    EXPECT_LE(static_cast<double>(steady.dropped), c.lossShare * static_cast<double>(steady.sent))
        << steady.dropped << " of " << steady.sent;
    // The opening costs about one window of the queries, not a run's worth.
    EXPECT_LE(start.dropped, c.ceiling + c.perSecond / 2) << start.dropped;
  }
}

// A per-second allowance spent in the opening drops everything until the
// next second. What the opening loses is what it had in flight then, about
// what it grew by in its last round trips, and no more: the losses of one
// round are a limit as soon as most of them are lost, not once they
// outnumber the answers of the rounds before, while each loss lets another
// query into the spent second. The window cut then is not sent into it,
// and once the allowance is back the window is at once where the cut put
// it, not doubling from one (seven round trips, half a second at 80 ms).
TEST(Pace, AnOpeningThatSpentASecondsAllowanceWaitsForTheNext) {
  const struct {
    std::uint64_t perSecond;
    std::int64_t rtt;
    double dropShare; // of the allowance, in the first two seconds, at most
  } cases[] = {{1500, 20 * kMs, 0.25}, {1500, 80 * kMs, 0.25}, {500, 20 * kMs, 0.5}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.perSecond) + "/s, round trip " + std::to_string(c.rtt / kMs) +
                 " ms");
    LimitedResolver r(1000, c.rtt);
    LimitedResolver::Totals first = r.run(kSecond, c.perSecond);
    LimitedResolver::Totals second = r.run(kSecond, c.perSecond);
    EXPECT_LE(static_cast<double>(first.dropped + second.dropped),
              c.dropShare * static_cast<double>(c.perSecond));
    EXPECT_GE(static_cast<double>(second.answered), 0.75 * static_cast<double>(c.perSecond));
  }
}

// Down, and up again: all the way back to where the limit was (a resolver
// that throttled us for a while), and part of the way, where going back to
// the old rate overshoots once and is then forgotten; and with an engine
// that misses its turns for 40 ms every 2 s, as on a busy machine, which
// must not keep the window from ever probing. The limit rises at several
// points between two of the window's cuts: how soon the window finds it
// must not hang on how recently it was cut.
TEST(Pace, FollowsALimitThatMovesBothWays) {
  struct Case {
    std::uint64_t up;
    std::int64_t stallEvery; // 0: an engine that never misses its turn
    std::int64_t later = 0;  // the low limit held this much longer than 20 s
  };
  for (Case c : {Case{1500, 0}, Case{1500, 0, 1500 * kMs}, Case{1500, 0, 3 * kSecond},
                 Case{1500, 0, 4500 * kMs}, Case{800, 0}, Case{1500, 2 * kSecond}}) {
    SCOPED_TRACE("back up to " + std::to_string(c.up) + "/s after " +
                 std::to_string((20 * kSecond + c.later) / kMs) + " ms" +
                 (c.stallEvery > 0 ? ", the engine missing its turns now and then" : ""));
    LimitedResolver r(1000, 20 * kMs);
    r.stallEvery(c.stallEvery);
    r.run(20 * kSecond, 1500);
    std::vector<double> windows;
    LimitedResolver::Totals down = r.run(20 * kSecond + c.later, 500, &windows);
    // Down within a few seconds: from then on the rate is the new limit's.
    double settledDown = windows[50];
    EXPECT_LE(settledDown, 500 * 0.020 * 1.1) << settledDown;
    EXPECT_GE(static_cast<double>(down.answered), 0.8 * 500 * 20);
    windows.clear();
    double atLimit = static_cast<double>(c.up) * 0.020;
    LimitedResolver::Totals up = r.run(40 * kSecond, c.up, &windows);
    // Up again within a few seconds, and then near the limit.
    auto reached = std::find_if(windows.begin(), windows.end(),
                                [&](double w) { return w >= 0.85 * atLimit; });
    ASSERT_NE(reached, windows.end());
    EXPECT_LE(reached - windows.begin(), 60) << "tenths of a second to find the higher limit";
    EXPECT_LE(static_cast<double>(up.dropped), 0.01 * static_cast<double>(up.sent));
    // Settled: no more trips back to the old rate.
    double highest = *std::max_element(windows.begin() + 200, windows.end());
    EXPECT_LE(highest, 1.15 * atLimit);
  }
}

// Shapes of limits and paths besides the per-second counter, each with
// what it lets through, for the window to be measured against.
namespace shape {

// Every query answered after `rtt`.
Shape open(std::int64_t rtt) {
  return [rtt](std::int64_t) { return rtt; };
}

// A per-second counter, as Unbound's ip-ratelimit.
[[maybe_unused]] Shape perSecond(std::uint64_t allowed, std::int64_t rtt) {
  auto second = std::make_shared<std::int64_t>(-1);
  auto used = std::make_shared<std::uint64_t>(0);
  return [=](std::int64_t now) -> std::int64_t {
    if (now / kSecond != *second) {
      *second = now / kSecond;
      *used = 0;
    }
    return (*used)++ < allowed ? rtt : -1;
  };
}

// A token bucket that starts full (nftables' limit, "short bursts"); with
// `banFor`, a query that finds it empty also bans the client that long,
// as a resolver that bans a subnet does.
[[maybe_unused]] Shape bucket(double rate, double burst, std::int64_t rtt, std::int64_t banFor = 0) {
  struct State {
    double tokens;
    std::int64_t at = 0, bannedUntil = INT64_MIN;
  };
  auto st = std::make_shared<State>(State{burst});
  return [=](std::int64_t now) -> std::int64_t {
    st->tokens = std::min(burst, st->tokens + rate * static_cast<double>(now - st->at) / static_cast<double>(kSecond));
    st->at = now;
    if (now < st->bannedUntil)
      return -1;
    if (st->tokens >= 1) {
      st->tokens -= 1;
      return rtt;
    }
    if (banFor > 0)
      st->bannedUntil = now + banFor;
    return -1;
  };
}

// A per-second counter that bans a client for `banFor` once it passes
// `allowed` queries in a second of the clock (as a service that bans a
// subnet does).
[[maybe_unused]] Shape perSecondBan(std::uint64_t allowed, std::int64_t rtt, std::int64_t banFor) {
  struct State {
    std::int64_t second = -1, bannedUntil = INT64_MIN;
    std::uint64_t used = 0;
  };
  auto st = std::make_shared<State>();
  return [=](std::int64_t now) -> std::int64_t {
    if (now < st->bannedUntil)
      return -1;
    if (now / kSecond != st->second) {
      st->second = now / kSecond;
      st->used = 0;
    }
    if (st->used++ < allowed)
      return rtt;
    st->bannedUntil = now + banFor;
    return -1;
  };
}

// A token bucket that lets `first` a second through in its first second
// of use and `rate` after it: the opening's cut reads the rate high (as a
// bucket's burst, full again after the opening, makes it read).
Shape looseFirst(double first, double rate, double burst, std::int64_t rtt) {
  auto opening = bucket(first, burst, rtt);
  auto after = bucket(rate, burst, rtt);
  auto start = std::make_shared<std::int64_t>(INT64_MIN);
  return [=](std::int64_t now) -> std::int64_t {
    if (*start == INT64_MIN)
      *start = now;
    return now - *start < kSecond ? opening(now) : after(now);
  };
}

// A limit `inner` in front of a recursive resolver that answers a share of
// the names only after `slow` (their servers dead), as a block list
// through a public resolver.
Shape slowBehind(Shape inner, double slowShare, std::int64_t slow) {
  auto random = std::make_shared<std::mt19937>(7);
  return [=](std::int64_t now) -> std::int64_t {
    std::int64_t d = inner(now);
    if (d < 0)
      return d;
    return std::uniform_real_distribution<>(0, 1)(*random) < slowShare ? slow : d;
  };
}

// A share of the queries lost on the path at random.
Shape randomLoss(double share, std::int64_t rtt) {
  auto random = std::make_shared<std::mt19937>(11);
  return [=](std::int64_t) -> std::int64_t {
    return std::uniform_real_distribution<>(0, 1)(*random) < share ? -1 : rtt;
  };
}

// A recursive resolver's two populations: most names cached, a share whose
// servers are slow or dead answered only after `slow`.
Shape bimodal(double slowShare, std::int64_t fast, std::int64_t slow) {
  auto random = std::make_shared<std::mt19937>(5);
  return [=](std::int64_t) -> std::int64_t {
    return std::uniform_real_distribution<>(0, 1)(*random) < slowShare ? slow : fast;
  };
}

} // namespace shape

// A run of few names, as those after a first one are, is spread over a
// fraction of a second: sent in the few round trips the window takes to
// grow, it would pass a token bucket's small burst and wait out a timeout
// for what the bucket dropped.
TEST(Pace, ARunOfFewNamesIsSpreadOverAFractionOfASecond) {
  const struct {
    double rate, burst;
    std::int64_t names;
  } cases[] = {{500, 50, 150}, {5000, 100, 1200}, {1500, 100, 400}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.names) + " names against a bucket of " +
                 std::to_string(static_cast<int>(c.rate)) + "/s, burst " +
                 std::to_string(static_cast<int>(c.burst)));
    for (bool spread : {false, true}) {
      LimitedResolver r(1000, shape::bucket(c.rate, c.burst, 20 * kMs));
      if (spread)
        r.pacer().spreadOver(static_cast<std::uint64_t>(c.names));
      r.namesLeft(c.names);
      LimitedResolver::Totals t = r.run(2 * kSecond, 0);
      ASSERT_EQ(t.sent, static_cast<std::uint64_t>(c.names));
      if (spread)
        EXPECT_EQ(t.dropped, 0u);
      else
        EXPECT_GT(t.dropped, 0u) << "the shape no longer tells the spread from none";
    }
  }
}

// The spread bounds the rate, so it counts the turn an attempt takes on
// average: against a server on the same machine the least round trip is
// tens of microseconds, and a window bound by it held 200,000 names to 16
// in flight, two thirds of the names a second.
TEST(Pace, ASpreadRunIsBoundByTheTurnAttemptsTakeNotTheLeastRoundTrip) {
  Pace p(1000, kTimeout);
  p.spreadOver(200000);
  std::int64_t now = 0;
  for (int round = 0; round < 40; round++) {
    std::size_t n = p.limit(now);
    for (std::size_t i = 0; i < n; i++)
      p.sent(now);
    // Most replies after 8 ms (the CPUs' turn), one after 50 µs.
    p.delivered(now + 50'000, now);
    now += 8 * kMs;
    for (std::size_t i = 1; i < n; i++)
      p.delivered(now, now - 8 * kMs);
    p.tick(now, true);
  }
  EXPECT_EQ(p.limit(now), 1000u);
}

// A resolver that bans a client for 5 s once it passes 1,500 a second (a
// token bucket with a small burst, as a service that bans a subnet): once
// a ban has shown the rate that earns one, the window stays under it,
// instead of creeping past it again after every dwell and losing five
// seconds each time.
TEST(Pace, StaysUnderTheRateThatEarnedABan) {
  LimitedResolver r(1000, shape::bucket(1500, 100, 20 * kMs, 5 * kSecond));
  r.run(30 * kSecond, 0); // the opening's ban, and the one that shows the rate
  std::vector<double> windows;
  LimitedResolver::Totals t = r.run(30 * kSecond, 0, &windows);
  EXPECT_GE(static_cast<double>(t.answered) / 30, 0.9 * 1500);
  EXPECT_LE(static_cast<double>(t.dropped), 0.01 * static_cast<double>(t.sent)) << t.dropped;
  EXPECT_GE(*std::min_element(windows.begin(), windows.end()), 0.8 * 1500 * 0.020);
}

// The rate a cut read is said (in the note that a resolver drops queries)
// only when it is one: a ban earned in the run's first tenth of a second
// leaves the few answered so far (166 of a bucket of 1,500 a second), and
// "it seems to allow about 166 a second" sent people to a -workers of 3.
// An allowance per second that ran out in the opening and came back at
// the next second was that many, and is said.
TEST(Pace, ARateReadInTheRunsFirstSecondIsNoRateUnlessTheNextSecondAnswers) {
  const struct {
    const char *name;
    Shape shape;
    bool knownAt3s;
  } cases[] = {
      {"ban past a bucket of 1,500/s", shape::bucket(1500, 100, 20 * kMs, 5 * kSecond), false},
      {"ban past 1,500 in a second", shape::perSecondBan(1500, 20 * kMs, 5 * kSecond), false},
      {"1,500 in a second", shape::perSecond(1500, 20 * kMs), true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LimitedResolver r(1000, c.shape);
    r.run(3 * kSecond, 0); // the opening's cut, and a ban under way, or the next seconds
    EXPECT_GE(r.pace().cuts(), 1u);
    EXPECT_EQ(r.pace().cutRateKnown(), c.knownAt3s) << r.pace().cutRate();
    r.run(30 * kSecond, 0); // and the ban that shows the rate
    ASSERT_TRUE(r.pace().cutRateKnown());
    EXPECT_GE(r.pace().cutRate(), 0.7 * 1500);
    EXPECT_LE(r.pace().cutRate(), 1.3 * 1500);
  }
}

// A window that comes back at a step (from a hold, to the plateau) is let
// out over a turn, at the rate it stands for: at 80 ms the plateau under
// 1,500/s is about 110 in flight, and 110 sent at once empty a bucket
// whose burst is 100, and earn the next ban at once. And the rate a ban
// is remembered by is the last second's answers before its silence, not
// the rate of the cut before, which the climb to the ban passed long ago.
TEST(Pace, AWindowBackAtAStepIsLetOutOverATurn) {
  constexpr std::int64_t k80 = 80 * kMs;
  LimitedResolver r(1000, shape::bucket(1500, 100, k80, 5 * kSecond));
  r.run(40 * kSecond, 0); // the opening's ban, and the one that shows the rate
  LimitedResolver::Totals t = r.run(30 * kSecond, 0);
  EXPECT_GE(static_cast<double>(t.answered) / 30, 0.85 * 1500);
  EXPECT_LE(static_cast<double>(t.dropped), 0.01 * static_cast<double>(t.sent))
      << t.dropped << " of " << t.sent;
}

// A cut that read the rate high leaves the window a little above the
// limit, losing a small share of every second, which would be learnt as the
// path's own loss and never cut. The window steps down to what was
// answered: a limit's losses end there. The path's own loss, the same at
// every rate, does not: the window goes back up (the shapes below).
TEST(Pace, AWindowLeftAboveALimitStepsDownToIt) {
  const struct {
    double first, rate, burst;
  } cases[] = {{550, 500, 50}, {1700, 1500, 100}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.first)) + "/s in the first second, then " +
                 std::to_string(static_cast<int>(c.rate)) + "/s");
    LimitedResolver r(1000, shape::looseFirst(c.first, c.rate, c.burst, 20 * kMs));
    r.run(3 * kSecond, 0);
    LimitedResolver::Totals t = r.run(7 * kSecond, 0);
    EXPECT_LE(static_cast<double>(t.dropped), 0.01 * static_cast<double>(t.sent))
        << t.dropped << " of " << t.sent;
    EXPECT_GE(static_cast<double>(t.answered) / 7, 0.92 * c.rate);
  }
}

// Slow names behind a limit: a slow name holds its slot for seconds while
// sending nothing, and a window that counted it in flight that long would
// leave the limit a fraction of its rate (30 in flight and a third of the
// names at 2.5 s: about 40 names a second where 1,500 are allowed). They
// leave the window at the quick answers' wait and hold only their slots;
// they are lost at the same share at every rate, which the limit's drops
// must rise above.
TEST(Pace, SlowNamesTakeSlotsNotTheRate) {
  constexpr std::int64_t k20 = 20 * kMs;
  const struct {
    double slowShare, allowed; // what the limit, or the slots, allow a second
    bool bucket = true;        // or a limit per second of the clock
  } cases[] = {{0.1, 1500},
               {0.3, 1000 / (0.7 * 0.020 + 0.3 * 2.5)},
               // A third of all that is sent is lost to slow names at the
               // quick answers' wait: they came back around every cut, and
               // took back cuts that the limit's drops had made.
               {0.3, 500, false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(static_cast<int>(c.slowShare * 100)) +
                 "% of names after 2.5 s behind " +
                 (c.bucket ? "a bucket of 1,500/s" : "500 a second"));
    Shape limit = c.bucket ? shape::bucket(1500, 100, k20) : shape::perSecond(500, k20);
    LimitedResolver r(1000, shape::slowBehind(limit, c.slowShare, 2500 * kMs));
    r.run(5 * kSecond, 0);
    LimitedResolver::Totals t = r.run(20 * kSecond, 0);
    EXPECT_GE(static_cast<double>(t.answered) / 20, 0.85 * c.allowed);
    EXPECT_LE(static_cast<double>(t.dropped), 0.08 * static_cast<double>(t.sent))
        << t.dropped << " of " << t.sent;
  }
}

double ratio(std::uint64_t a, std::uint64_t b) {
  return static_cast<double>(a) / static_cast<double>(std::max<std::uint64_t>(b, 1));
}

// Every shape against the default ceiling: the answers a second against
// what the shape allows (a limit's rate; for the shapes without a limit,
// what a window fixed at the ceiling gets), the share of queries lost,
// and the queries sent per answer.
TEST(Pace, AnswersWhatEachShapeAllows) {
  constexpr std::int64_t k20 = 20 * kMs;
  const struct {
    const char *name;
    Shape shape;
    double allowed;         // answers a second (a limit's rate)
    double lossShare = 0.01; // of the queries, at most, past the opening (the path's own loss besides)
    double share = 0.9;      // of `allowed`, at least
  } cases[] = {
      {"no limit", shape::open(k20), 1000 / 0.020},
      {"30% answered after 2.5 s", shape::bimodal(0.3, k20, 2500 * kMs),
       1000 / (0.7 * 0.020 + 0.3 * 2.5)},
      {"0.5% lost at random", shape::randomLoss(0.005, k20), 1000 / (0.995 * 0.020 + 0.005 * 3)},
      {"1% lost at random", shape::randomLoss(0.01, k20), 1000 / (0.99 * 0.020 + 0.01 * 3)},
      {"3% lost at random", shape::randomLoss(0.03, k20), 1000 / (0.97 * 0.020 + 0.03 * 3)},
      {"1,500/s a second, 80 ms", shape::perSecond(1500, 80 * kMs), 1500},
      // Token buckets with small bursts: the first loss comes a tenth of a
      // second in, when the replies so far are a sixth of the rate.
      {"bucket 1,500/s, burst 100", shape::bucket(1500, 100, k20), 1500, 0.01, 0.95},
      {"bucket 500/s, burst 50", shape::bucket(500, 50, k20), 500, 0.01, 0.95},
      {"bucket 5,000/s, burst 100", shape::bucket(5000, 100, k20), 5000, 0.01, 0.95},
      // 80 ms away a round trip's replies come back in clumps of a window,
      // which a burst of 100 cannot take: sent as they come, the opening
      // was cut at a share of the rate (1,416 and 1,691 a second here), and
      // the dwell and the creep kept it there for most of the 30 s.
      {"bucket 1,500/s, burst 100, 80 ms", shape::bucket(1500, 100, 80 * kMs), 1500, 0.01, 0.95},
      {"bucket 5,000/s, burst 100, 80 ms", shape::bucket(5000, 100, 80 * kMs), 5000, 0.01, 0.4},
      // Bans of 5 s: the opening earns one, and the rate it passed tells
      // little (it was climbing fast); the next shows the rate, and the
      // window stays under it from then on. Two bans in 35 s cost a third.
      {"ban 5 s past a bucket of 1,500/s, burst 100",
       shape::bucket(1500, 100, k20, 5 * kSecond), 1500, 0.01, 0.65},
      {"ban 5 s past 1,500 in a second", shape::perSecondBan(1500, k20, 5 * kSecond), 1500, 0.01,
       0.65},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    LimitedResolver r(1000, c.shape);
    r.run(5 * kSecond, 0);
    LimitedResolver::Totals t = r.run(30 * kSecond, 0);
    double rate = static_cast<double>(t.answered) / 30;
    std::printf("%-44s %8.0f answers/s of %8.0f, %5.2f%% lost, %.3f queries per answer, %llu cuts\n",
                c.name, rate, c.allowed, 100 * ratio(t.dropped, t.sent), ratio(t.sent, t.answered),
                static_cast<unsigned long long>(r.pace().cuts()));
    EXPECT_GE(rate, c.share * c.allowed);
  }
}

} // namespace
} // namespace orvane

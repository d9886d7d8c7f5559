// The engines' crew as a pure unit: how many engines take names for each
// shape of busy loops, the bound on the checks in flight of all engines,
// each engine's part of the slots, parking and waking, and the loop's busy
// share read from the scheduler.

#include "resolve/engine_crew.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "common/clock.h"

namespace orvane {
namespace {

using namespace std::chrono_literals;

TEST(EnginesToTake, FollowsWhatTheLoopsNeed) {
  const struct {
    const char *label;
    double busy;
    bool slotsFull;
    std::size_t taking, engines, want;
  } cases[] = {
      // A server that answers at once: every loop busy, more engines.
      {"all busy, all taking", 9.6, true, 10, 10, 10},
      {"one busy engine", 1.0, true, 1, 10, 2},
      {"four busy engines", 4.0, false, 4, 10, 6},
      {"busy past every engine", 40.0, true, 3, 10, 10},
      // Replies held 20 ms: ten loops asleep most of the time.
      {"ten asleep, slots full", 0.5, true, 10, 10, 1},
      {"two lightly busy", 0.65, true, 2, 10, 2},
      {"one half busy", 0.53, true, 1, 10, 1},
      // Idle loops while a window opens: the slots are not what they wait for.
      {"ten asleep, slots free", 0.5, false, 10, 10, 10},
      // Between the two bounds: as many as now, both ways.
      {"in the band from above", 2.0, true, 3, 10, 3},
      {"in the band from below", 2.0, true, 4, 10, 4},
      {"nothing busy", 0.0, true, 5, 10, 1},
      {"no sample", std::nan(""), true, 5, 10, 5},
      {"one engine", 5.0, true, 1, 1, 1},
      {"taking out of range", 0.1, false, 20, 4, 4},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(enginesToTake(c.busy, c.slotsFull, c.taking, c.engines), c.want);
  }
}

// Never fewer engines than hold every slot between them.
TEST(EnginesToTake, NeverFewerThanTheFewest) {
  EXPECT_EQ(enginesToTake(0.0, true, 10, 12, 7), 7u);
  EXPECT_EQ(enginesToTake(0.0, true, 3, 12, 7), 7u);
  EXPECT_EQ(enginesToTake(20.0, true, 7, 12, 7), 12u);
  EXPECT_EQ(enginesToTake(0.0, true, 3, 4, 9), 4u); // no more than there are
}

// A turn to more engines does not undo itself: once they take names, each
// as busy as the same work spread over them makes it, the next sample
// keeps them. The same for a turn to fewer.
TEST(EnginesToTake, ATurnHoldsAtTheNextSample) {
  for (std::size_t engines : {2u, 3u, 10u, 12u})
    for (std::size_t taking = 1; taking <= engines; taking++)
      for (double perLoop : {0.1, 0.3, 0.6, 0.8, 1.0}) {
        double busy = perLoop * static_cast<double>(taking);
        std::size_t next = enginesToTake(busy, true, taking, engines);
        SCOPED_TRACE(std::to_string(engines) + " engines, " + std::to_string(taking) +
                     " taking, each busy " + std::to_string(perLoop));
        ASSERT_GE(next, 1u);
        ASSERT_LE(next, engines);
        EXPECT_EQ(enginesToTake(busy, true, next, engines), next);
      }
}

TEST(EngineCrew, EveryFewestEnginesTakingHoldTheWholeWindow) {
  for (std::size_t slots : {1u, 2u, 7u, 100u, 1000u, 1001u, 4097u, 25000u, 60000u})
    for (std::size_t engines : {2u, 3u, 10u, 12u}) {
      EngineCrew crew(slots, engines);
      SCOPED_TRACE(std::to_string(slots) + " slots, " + std::to_string(engines) + " engines");
      ASSERT_GE(crew.fewest(), 1u);
      ASSERT_LE(crew.fewest(), engines);
      if (slots <= kMostSlotsPerEngine) {
        EXPECT_EQ(crew.mostHeld(0), slots);
      }
      std::size_t made = 0, even = 0;
      for (std::size_t i = 0; i < engines; i++) {
        made += crew.mostHeld(i);
        even += crew.evenShare(i);
        EXPECT_GE(crew.mostHeld(i), crew.evenShare(i));
      }
      // However many take names, from the fewest on, each of them may hold
      // its part, and the parts cover the window.
      for (std::size_t taking = crew.fewest(); taking <= engines; taking++) {
        std::size_t part = (slots + taking - 1) / taking;
        EXPECT_GE(part * taking, slots);
        for (std::size_t i = 0; i < taking; i++)
          EXPECT_GE(crew.mostHeld(i), part) << "engine " << i << " of " << taking;
      }
      EXPECT_EQ(even, slots);
      // About ln(engines) + 0.6 windows, not one per engine (each rounded
      // up, and at least one slot each).
      EXPECT_LE(made, slots * 4 + engines);
    }
}

TEST(EngineCrew, AnEngineHoldsItsPartAndNoMore) {
  EngineCrew crew(10, 3);
  // Three taking: a part is 4, and all three parts would be 12 of 10.
  EXPECT_TRUE(crew.reserve(0, 3));
  EXPECT_FALSE(crew.reserve(0, 4));
  for (std::size_t i = 0; i < 4; i++)
    EXPECT_TRUE(crew.reserve(1, i));
  for (std::size_t i = 0; i < 4; i++)
    EXPECT_TRUE(crew.reserve(2, i));
  // One reserved for engine 0, eight for the others: one slot is left.
  EXPECT_TRUE(crew.reserve(0, 0));
  EXPECT_FALSE(crew.reserve(0, 1)) << "an eleventh check of ten slots";
  crew.release(10);
  EXPECT_TRUE(crew.reserve(2, 0));
  crew.release();
}

// However the engines' reservations interleave, no more than the slots
// are reserved at once.
TEST(EngineCrew, NeverMoreReservedThanSlots) {
  constexpr std::size_t kSlots = 64, kEngines = 4;
  EngineCrew crew(kSlots, kEngines);
  std::atomic<std::size_t> held{0}, most{0};
  std::vector<std::thread> engines;
  for (std::size_t e = 0; e < kEngines; e++)
    engines.emplace_back([&, e] {
      std::size_t mine = 0;
      for (int round = 0; round < 20000; round++) {
        if (crew.reserve(e, mine)) {
          mine++;
          std::size_t now = held.fetch_add(1) + 1;
          std::size_t seen = most.load();
          while (now > seen && !most.compare_exchange_weak(seen, now)) {
          }
        }
        if (mine > 0 && round % 3 == 0) {
          mine--;
          held.fetch_sub(1);
          crew.release();
        }
      }
      held.fetch_sub(mine);
      crew.release(mine);
    });
  for (std::thread &t : engines)
    t.join();
  EXPECT_LE(most.load(), kSlots);
  EXPECT_GE(most.load(), 1u);
}

// A parked engine waits until it is to take names again, or until the run
// has no more: it never takes a name meanwhile, and never sleeps past
// either.
TEST(EngineCrew, AParkedEngineWakesForNamesOrTheRunsEnd) {
  EngineCrew crew(100, 4);
  for (std::size_t e = 0; e < 4; e++)
    crew.busy(e, 0.01);
  // An engine at its part while the others have room does not make the
  // slots full.
  for (std::size_t i = 0; i < 25; i++)
    ASSERT_TRUE(crew.reserve(0, i));
  EXPECT_FALSE(crew.reserve(0, 25));
  crew.decide();
  EXPECT_EQ(crew.taking(), 4u) << "let go though the slots were not full";
  for (std::size_t e = 1; e < 4; e++)
    for (std::size_t i = 0; i < 25; i++)
      ASSERT_TRUE(crew.reserve(e, i));
  EXPECT_FALSE(crew.reserve(0, 25)); // every slot in flight
  crew.decide();
  ASSERT_EQ(crew.taking(), 1u);
  EXPECT_FALSE(crew.reserve(3, 0)) << "a parked engine took a slot";

  // Woken by more engines to take names.
  std::atomic<bool> back{false};
  std::thread parked([&] {
    crew.park(3, [] { return false; });
    back = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(back.load());
  for (std::size_t e = 0; e < 4; e++)
    crew.busy(e, 1.0);
  crew.decide();
  parked.join();
  EXPECT_TRUE(back.load());
  EXPECT_TRUE(crew.takes(3));

  // Woken by the end of the run, while still let go.
  for (std::size_t e = 0; e < 4; e++)
    crew.busy(e, 0.0);
  EXPECT_FALSE(crew.reserve(0, 100));
  crew.decide();
  ASSERT_EQ(crew.taking(), 1u);
  std::atomic<bool> over{false};
  std::thread waiting([&] { crew.park(2, [&] { return over.load(); }); });
  over = true;
  crew.wakeAll();
  waiting.join();
  EXPECT_FALSE(crew.takes(2));
  crew.release(100);
}

// A loop that never sleeps is busy however its CPU is shared: time spent
// waiting to run counts as busy. One that sleeps through the sample is
// not, up to its wake-up.
TEST(ThreadBusy, ASpinningLoopIsBusyAndASleepingOneIsNot) {
  ThreadBusy busy;
  double share = -1;
  std::int64_t start = monotonicNs();
  busy.restart(start);
  EXPECT_FALSE(busy.sample(start, share)) << "a sample before its time";
  while (monotonicNs() - start < 3 * kBusySampleNs) {
  }
  ASSERT_TRUE(busy.sample(monotonicNs(), share));
  EXPECT_GT(share, 0.5);
  EXPECT_LE(share, 1.0);

  std::this_thread::sleep_for(std::chrono::nanoseconds(20 * kBusySampleNs));
  ASSERT_TRUE(busy.sample(monotonicNs(), share));
  EXPECT_GE(share, 0.0);
  EXPECT_LT(share, 0.75);
}

} // namespace
} // namespace orvane

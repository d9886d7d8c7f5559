#pragma once
// What the engines of a pool share besides the resolvers' windows: the
// checks in flight on all of them, which the pool's slots bound, and how
// many of the engines take names, which follows how busy their loops are.

#include <atomic>
#include <cstdint>
#include <memory>

namespace orvane {

// How many engines should take names, from how busy the loops of all of
// them were over their latest samples (`busy`: the sum, in CPUs' worth,
// each loop's share of time running or waiting to run rather than asleep),
// whether the run waited for slots meanwhile (`slotsFull`: a name that an
// engine could have started found no slot of the crew's), `taking`
// engines taking names now (the first ones), `engines` in all, `fewest` at
// least (and at least 1).
// Engines are added while those taking names are busier than
// kBusiestTaking on average, since then the loops are what the run waits
// for. They are let go only while the rest would stay under kBusiestKept,
// so that a turn of more engines does not undo itself at the next sample,
// and only when the slots were full: idle loops that wait for a
// resolver's window to open say nothing of how many engines its replies
// will need once it has.
std::size_t enginesToTake(double busy, bool slotsFull, std::size_t taking, std::size_t engines,
                          std::size_t fewest = 1);

// Loops busier than this on average call for more engines. Measured on 12
// CPUs against Knot on loopback: each of 1 to 10 engines was busy 0.86 to
// 1.0 of the time (running 0.47 to 0.74, waiting to run the rest), and the
// names a second grew with each engine, 51,000 to 470,000; with replies
// held 20 ms and 1000 in flight, one engine checked 44,400 names a second
// busy 0.53 of the time, two 44,300 busy 0.26 each, and ten 40,000 busy
// 0.05 each.
inline constexpr double kBusiestTaking = 0.75;
// Engines are let go only while those left would each be busy no more than
// this.
inline constexpr double kBusiestKept = 0.5;

// The most slots one engine is made with, unless the window needs more of
// each engine: what one engine keeps in flight at its fastest (51,000 names
// a second, alone against Knot on loopback) with 80 ms round trips. It
// bounds the memory a wide window costs (a slot is about 1.2 KiB with its
// transport's), and with it the fewest engines that take names.
inline constexpr std::size_t kMostSlotsPerEngine = 4096;

// How often an engine samples how busy its loop is: often enough that a
// batch of 50,000 names against a server that answers at once (about a
// tenth of a second) sees several samples, seldom enough that reading the
// counts costs nothing that shows.
inline constexpr std::int64_t kBusySampleNs = 10'000'000;

// How busy the calling thread was between two samples: its share of the
// time running or waiting to run, not asleep, from the scheduler's own
// counts (/proc/thread-self/schedstat). Time spent waiting to run counts as
// busy: a loop that another thread keeps off its CPU is not waiting for
// replies (on 12 CPUs beside Knot a lone engine that never slept ran 0.74
// of the time and waited to run the rest). Used on one thread.
class ThreadBusy {
public:
  // Starts a sample at `now`.
  void restart(std::int64_t now);
  // Once kBusySampleNs have passed since the sample started: ends it,
  // puts the share in `share` (1 when the counts cannot be read: as busy as
  // can be, so no engine is let go on a guess), and starts the next one.
  bool sample(std::int64_t now, double &share);

private:
  static bool readCounts(std::int64_t &busyNs);
  std::int64_t startedAt_ = 0;
  std::int64_t busyAtStart_ = -1; // -1: unread
};

// One pool's crew of engines; all of it may be used from any thread.
class EngineCrew {
public:
  // For `slots` checks in flight at most (at least 1) on `engines` engines
  // (at least 1). Every engine takes names at first.
  EngineCrew(std::size_t slots, std::size_t engines);

  std::size_t slots() const { return slots_; }
  std::size_t engines() const { return engines_; }
  // The most checks engine `engine` ever holds: the slots over engine + 1,
  // rounded up, but no more than kMostSlotsPerEngine unless the slots over
  // the engines need more. The engines that take names are always the
  // first ones, at least fewest() of them, so each of them can hold its
  // part of the slots, and the first ones all of them; the slots the
  // engines are made with add up to about ln(engines) + 0.6 times the
  // window at most, not engines times.
  std::size_t mostHeld(std::size_t engine) const;
  // The fewest engines that take names: enough to hold every slot.
  std::size_t fewest() const { return fewest_; }
  // Engine `engine`'s even share of the slots (they add up to slots()).
  std::size_t evenShare(std::size_t engine) const;

  // Whether engine `engine` takes names now: the first ones do.
  bool takes(std::size_t engine) const { return engine < taking_.load(std::memory_order_relaxed); }
  std::size_t taking() const { return taking_.load(std::memory_order_relaxed); }
  // Slots reserved now, on all engines.
  std::size_t reserved() const { return inFlight_.load(std::memory_order_relaxed); }

  // Reserves a slot for a check that engine `engine`, holding `holding`
  // checks, is about to start: true when it takes names, holds less than
  // its part of the slots (the slots over the engines taking names, rounded
  // up), and a slot of the pool is free. Every true is matched by one
  // release(). A false with (nearly) every slot in flight is remembered
  // for decide().
  bool reserve(std::size_t engine, std::size_t holding);
  // A reserved slot is free again: its check ended, or it went unused.
  void release(std::size_t count = 1) { inFlight_.fetch_sub(count, std::memory_order_acq_rel); }

  // Engine `engine`'s loop was busy `share` of the time since its last
  // sample (0 while it waits for names outside its loop).
  void busy(std::size_t engine, double share) {
    busy_[engine].store(share, std::memory_order_relaxed);
  }
  // Sets how many engines take names from the latest samples of all
  // (enginesToTake); wakes the parked ones that are to take names again.
  void decide();

  // For an engine that left the run for want of names to take: returns
  // once it takes names again, or `runOver` (read after every wake) says
  // there is nothing more to take, whichever comes first.
  template <class RunOver> void park(std::size_t engine, RunOver runOver) {
    for (;;) {
      std::uint32_t seen = epoch_.load(std::memory_order_acquire);
      if (takes(engine) || runOver())
        return;
      epoch_.wait(seen, std::memory_order_acquire);
    }
  }
  // Wakes every parked engine to look at its `runOver` again: the run is
  // over.
  void wakeAll();

private:
  std::size_t slots_, engines_;
  std::size_t mostPerEngine_; // kMostSlotsPerEngine, or the even share when more
  std::size_t fewest_;
  std::atomic<std::size_t> taking_;
  std::atomic<std::size_t> inFlight_{0}; // reserved slots, all engines
  std::atomic<bool> slotsFull_{false};   // since decide(), a reserve() found (nearly) all in flight
  std::unique_ptr<std::atomic<double>[]> busy_; // by engine
  std::atomic<std::uint32_t> epoch_{0};         // bumped whenever parked engines must look
};

} // namespace orvane

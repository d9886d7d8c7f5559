// Engines on one thread or several against scripted resolvers on loopback:
// every verdict once and right, the window, the barrier, queue order,
// stopping early (the stop reaches every engine before it takes another
// name), set-up failures of any engine, the descriptors each engine needs,
// and how many threads a run gets.

#include "resolve/attempt_timeout.h"
#include "resolve/descriptor_room.h"
#include "resolve/engine_crew.h"
#include "resolve/engine_pool.h"
#include "tests/support/engine_runs.h"
#include "tests/support/fake_resolver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using test::Collect;
using test::FakeResolver;
using test::FreeDescriptors;
using test::kTransports;
using test::MixedNames;
using test::numberedNames;
using test::Query;
using test::Reply;
using test::runsHere;
using test::transportName;
using namespace std::chrono_literals;

Reply truth(const Query &q) { return MixedNames::isNx(q.Name) ? Reply::nxdomain() : Reply::a(); }

// Seconds an attempt may take in tests whose fake holds replies: longer
// than any hold, so a hold that waits out its limit shows as such, not as
// timed-out verdicts.
constexpr std::int64_t kPastAnyHold = 10;

// What must hold for any number of engine threads, on one (a pool of one
// thread is exactly one Engine), two and three.
class Engines : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Threads, Engines, ::testing::Values(1u, 2u, 3u),
                         [](const ::testing::TestParamInfo<std::size_t> &p) {
                           return std::to_string(p.param) + "Threads";
                         });

TEST_P(Engines, EveryVerdictOnceAndRightWithinTheWindow) {
  constexpr std::size_t kWindow = 61;
  const std::size_t threads = GetParam();
  MixedNames m(2000);
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2"), second("127.0.0.3");
    r.defaultReply([](const Query &q) {
      // A slot that fails over to the next resolver keeps its place.
      Reply reply = q.Name.ends_with("7.test.") ? Reply::servfail() : Reply::delayed(10, truth(q));
      // No reply leaves before the whole window has been sent, so it is
      // all in flight at once however slowly the engines send; after that,
      // the delay keeps slots overlapping, where one too many shows.
      return Reply::afterQueries(kWindow, reply);
    });
    second.defaultReply(truth);
    EnginePool pool({"127.0.0.2", "127.0.0.3"}, kPastAnyHold, kWindow, threads, io, WindowKind::Fixed);
    ASSERT_TRUE(pool.status().ok()) << pool.status().message();
    EXPECT_EQ(pool.threads(), threads);
    EXPECT_EQ(pool.usesUring(), io == EngineIo::Uring);
    Collect sink;
    ASSERT_TRUE(pool.run(m.names, sink));
    EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
    EXPECT_EQ(r.maxInFlight(), static_cast<int>(kWindow))
        << "fewer: the window split unevenly or not filled; more: not held";
    EXPECT_EQ(r.heldPastLimit(), 0u);
    EXPECT_EQ(second.queryCount(), 200u);
    // The same threads take the next run.
    Collect again;
    ASSERT_TRUE(pool.run(std::span(m.names).first(300), again));
    EXPECT_EQ(again.got.size(), 300u);
  }
}

// What a status line reads while the run goes, from another thread: each
// resolver's attempts left without a reply, counted on whichever engine
// sent them, and its window within its ceiling.
TEST_P(Engines, GaugesCountEveryUnansweredAttemptFromAnyThread) {
  constexpr std::size_t kWindow = 40;
  MixedNames m(120);
  FakeResolver r("127.0.0.2"), second("127.0.0.3");
  std::size_t silent = 0;
  for (const std::string_view name : m.names)
    silent += name.ends_with("3.test") ? 1u : 0u;
  r.defaultReply(
      [](const Query &q) { return q.Name.ends_with("3.test.") ? Reply::silent() : truth(q); });
  second.defaultReply(truth);
  EnginePool pool({"127.0.0.2", "127.0.0.3"}, 1, kWindow, GetParam());
  ASSERT_TRUE(pool.status().ok()) << pool.status().message();
  std::atomic<bool> done{false};
  std::atomic<bool> outOfBounds{false};
  std::thread watcher([&] {
    std::vector<ResolverGauge> seen;
    while (!done.load()) {
      pool.gauges(seen);
      for (const ResolverGauge &g : seen)
        if (g.Ceiling != kWindow || g.Window < 0 || g.Window > static_cast<double>(kWindow))
          outOfBounds = true;
      std::this_thread::sleep_for(1ms);
    }
  });
  Collect sink;
  bool ran = pool.run(m.names, sink);
  done = true;
  watcher.join();
  ASSERT_TRUE(ran);
  EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
  EXPECT_FALSE(outOfBounds);
  std::vector<ResolverGauge> end;
  pool.gauges(end);
  ASSERT_EQ(end.size(), 2u);
  EXPECT_GT(silent, 0u);
  EXPECT_EQ(end[0].NoReply, silent);
  EXPECT_EQ(end[1].NoReply, 0u);
}

// An engine whose names are all done leaves the run while another's check
// still moves on to the next resolver: it must not take the room it
// claimed of that resolver's shared window with it. One slot each, so each
// engine takes one name; the one whose first resolver answers is done
// first, and the other's name is dropped there and moves on a second
// later, into a window that nothing else uses and that grows only on
// replies. A run that does not end within a few seconds has hung.
// The engines, the pool's shared windows and the warning about -timeout all
// read it through this one rule.
TEST(AttemptTimeout, ZeroIsTwoSecondsAndHugeValuesWrapAsSigned64BitArithmetic) {
  const struct {
    std::int64_t seconds;
    std::int64_t ns;
    bool wraps;
  } cases[] = {
      {0, 2'000'000'000, false},
      {3, 3'000'000'000, false},
      {-1, -1'000'000'000, false},
      {9'223'372'036, 9'223'372'036'000'000'000, false}, // the last that fits
      {9'223'372'037, -9'223'372'036'709'551'616, true},
      {18'446'744'074, 290'448'384, true},
      {36'028'797'018'963'968, 2'000'000'000, true}, // 2^55 s wraps to 0
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.seconds);
    EXPECT_EQ(attemptTimeoutNs(c.seconds), c.ns);
    EXPECT_EQ(attemptTimeoutWraps(c.seconds), c.wraps);
  }
}

TEST(EnginePool, AnEngineDoneFirstLeavesItsShareOfTheNextResolversWindow) {
  std::vector<std::string_view> names = {"answered.test", "dropped.test"};
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver first("127.0.0.2"), second("127.0.0.3");
    first.defaultReply(Reply::a());
    first.setReply("dropped.test", Reply::silent());
    second.defaultReply(Reply::a());
    std::atomic<bool> ended{false};
    Collect sink;
    std::thread run([&] {
      EnginePool pool({"127.0.0.2", "127.0.0.3"}, 1, 2, 2, io, WindowKind::Adaptive);
      if (pool.status().ok() && pool.threads() == 2)
        pool.run(names, sink);
      ended = true;
    });
    for (int i = 0; i < 1000 && !ended; i++)
      std::this_thread::sleep_for(10ms);
    if (!ended) {
      ADD_FAILURE() << "the run never ended: the second resolver's window stayed claimed";
      // The hung engines still use this frame: end here, failed.
      std::fflush(stdout);
      std::_Exit(1);
    }
    run.join();
    EXPECT_EQ(sink.got.size(), 2u);
    EXPECT_EQ(second.names(), std::vector<std::string>{"dropped.test."});
  }
}

// The adaptive window is one per resolver, shared by the engines: it
// starts at 32, and with every reply held it neither grows nor counts a
// loss, so however the engines' turns interleave, no more than 32 may be
// in flight together. An engine that sized its room by what the others
// had in flight at their last turn, not by what they had claimed, would
// fill the same room twice.
TEST_P(Engines, TheSharedWindowHoldsAcrossEngines) {
  constexpr int kStartWindow = 32;
  // How long the fake holds each reply unless a query past the window
  // opens the gate first.
  constexpr int kHoldMs = 1500;
  const std::size_t threads = GetParam();
  auto storage = numberedNames(200);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2");
    // The gate: one query more than the window lets every held reply go at
    // once; a window that holds leaves them held until their limit.
    r.defaultReply(Reply::afterQueries(kStartWindow + 1, Reply::a(), kHoldMs));
    Collect sink;
    bool ok = false;
    // The pool is made on the thread that runs it: a ring takes its work
    // from the thread that set it up.
    std::thread run([&] {
      EnginePool pool({"127.0.0.2"}, kPastAnyHold, 1000, threads, io, WindowKind::Adaptive);
      ok = pool.status().ok() && pool.run(names, sink);
    });
    ASSERT_TRUE(r.waitForQueries(kStartWindow, 10s));
    // Read while every reply is still held: a second after the first query,
    // half a second before the first hold ends.
    std::this_thread::sleep_until(r.queries().front().Received + 1s);
    int inFlight = r.maxInFlight();
    run.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(sink.got.size(), names.size());
    EXPECT_GE(inFlight, 1);
    EXPECT_LE(inFlight, kStartWindow);
    // No query past the window opened the gate while the first ones were
    // held: they left at their limit.
    EXPECT_GT(r.heldPastLimit(), 0u);
  }
}

// Once the sink says stop, the checks in flight end and are recorded, and
// no engine starts another name. The first replies wait until the whole
// window is in flight, so a stop at the first result leaves the window
// less that one in flight, and a stop later still finds a full window.
TEST_P(Engines, StoppingDispatchLetsChecksInFlightFinishAndStartsNoMore) {
  constexpr std::size_t kWindow = 30;
  const struct {
    std::size_t stopAfter;
    std::size_t fewest, most; // names started, each recorded
  } cases[] = {
      {0, 0, 0},                  // stopped before the run: nothing starts
      {1, kWindow, kWindow},      // those in flight at the first result finish
      {45, 45, 45 + kWindow - 1}, // the result that stops frees its slot for none
  };
  const std::size_t threads = GetParam();
  auto storage = numberedNames(300);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    for (const auto &c : cases) {
      SCOPED_TRACE(std::string(transportName(io)) + ", stop after " + std::to_string(c.stopAfter));
      FakeResolver r("127.0.0.2");
      r.defaultReply(Reply::afterQueries(kWindow, Reply::delayed(20, Reply::a())));
      EnginePool pool({"127.0.0.2"}, kPastAnyHold, kWindow, threads, io, WindowKind::Fixed);
      Collect sink;
      sink.stopAfter = c.stopAfter;
      ASSERT_TRUE(pool.run(names, sink));
      EXPECT_EQ(sink.got.size(), r.queryCount()) << "a started check was not recorded";
      EXPECT_GE(r.queryCount(), c.fewest);
      EXPECT_LE(r.queryCount(), c.most) << "an engine went on starting names";
    }
  }
}

// The run returns only when the slowest check of every engine has ended,
// and the next run starts no sooner.
TEST(EnginePool, BarrierHoldsBetweenRuns) {
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  r.setReply("n1.test", Reply::delayed(400, Reply::a()));
  auto storage = numberedNames(24);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  EnginePool pool({"127.0.0.2"}, 2, 6, 3);
  Collect first, second;
  ASSERT_TRUE(pool.run(std::span(names).first(12), first));
  // Every verdict is in when the run returns, the slow name's too.
  std::vector<std::uint32_t> done;
  for (const auto &[i, v] : first.got)
    done.push_back(i);
  std::sort(done.begin(), done.end());
  EXPECT_EQ(done, (std::vector<std::uint32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  ASSERT_TRUE(pool.run(std::span(names).subspan(12), second));
  EXPECT_EQ(second.got.size(), 12u);
  auto q = r.queries();
  ASSERT_EQ(q.size(), 24u);
  auto slow = std::find_if(q.begin(), q.end(), [](const Query &x) { return x.Name == "n1.test."; });
  ASSERT_NE(slow, q.end());
  // The slow reply leaves 400 ms after its query came, and the second run
  // starts after it.
  for (const Query &x : q) {
    if (std::stoi(x.Name.substr(1)) >= 12) {
      EXPECT_GE(x.Received - slow->Received, 400ms) << x.Name;
    }
  }
}

// Names are handed out one at a time as slots come free on any engine: a
// slow name holds up its own slot only, never a share of the run, and the
// names start in queue order. The slow name's reply waits for the last
// name's query, which comes only when the one free slot takes every later
// name; the others wait for the second query, so the names the two engines
// start first are the first two asked.
TEST(EnginePool, SlowNameHoldsNoShareOfTheRun) {
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::afterQueries(2, Reply::nxdomain()));
    r.setReply("n0.test", Reply::afterQueries(20, Reply::nxdomain()));
    auto storage = numberedNames(20);
    std::vector<std::string_view> names(storage.begin(), storage.end());
    EnginePool pool({"127.0.0.2"}, kPastAnyHold, 2, 2, io);
    Collect sink;
    ASSERT_TRUE(pool.run(names, sink));
    ASSERT_EQ(sink.got.size(), 20u);
    EXPECT_EQ(r.heldPastLimit(), 0u) << "n19 waited for the slow n0";
    std::vector<std::string> asked = r.names();
    ASSERT_EQ(asked.size(), 20u);
    // The two engines start n0 and n1 at once, in either order; the one
    // slot left free takes every later name, in order.
    EXPECT_EQ(std::min(asked[0], asked[1]), "n0.test.");
    EXPECT_EQ(std::max(asked[0], asked[1]), "n1.test.");
    for (std::size_t k = 2; k < asked.size(); k++)
      EXPECT_EQ(asked[k], storage[k] + ".");
  }
}

// Each engine is made on its own thread after the first; any one's failure
// is the pool's, and then nothing is sent at all.
TEST(EnginePool, SetUpFailureOfAnyEngineIsReportedAndStartsNothing) {
  const struct {
    const char *label;
    EngineIo io;
    const char *want;
  } cases[] = {
      {"no ring for the second engine", EngineIo::Uring,
       "cannot set up the event loop (io_uring: too many open files)"},
      {"no epoll set for the second engine", EngineIo::Epoll,
       "cannot set up the event loop (epoll: too many open files)"},
  };
  FakeResolver r("127.0.0.2");
  r.defaultReply(Reply::a());
  const std::string_view names[] = {"a.test", "b.test", "c.test"};
  // The undefined-behaviour sanitizer reads a type's vtable through a pipe
  // the first time it checks a call on that type; with no descriptor free
  // that read fails and looks like a bad object. So every type gets its
  // first call here, with descriptors to spare.
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    EnginePool pool({"127.0.0.2"}, 2, 2, 2, io);
    Collect sink;
    ASSERT_TRUE(pool.run(names, sink));
  }
  r.clear();
  for (const auto &c : cases) {
    if (!runsHere(c.io))
      continue;
    SCOPED_TRACE(c.label);
    Collect sink;
    bool ran = true;
    std::string status;
    {
      // The first engine takes the one descriptor for its ring or epoll set.
      FreeDescriptors limit(1);
      EnginePool pool({"127.0.0.2"}, 2, 2, 2, c.io);
      status = pool.status().message();
      ran = pool.run(names, sink);
    }
    EXPECT_EQ(status, c.want);
    EXPECT_FALSE(ran);
    EXPECT_TRUE(sink.got.empty());
  }
  EXPECT_EQ(r.queryCount(), 0u);
}

// The room measured under a low limit is a window in which every attempt
// of every engine gets its socket. On epoll each socket is a descriptor,
// and so is each engine's epoll set: a room that keeps one set's
// descriptor, not one per engine, leaves sockets short, and their names end
// as "error". Host names add each engine's lookup threads, which open
// descriptors of their own while the sockets are open. The replies wait
// until the whole room is in flight, so every socket is open at once
// however slowly the engines send.
// Besides one, two and three engines, ten: a room short of one descriptor
// per engine after the first hides in the reserve's slack with a few
// engines, and shows with ten.
class RoomEngines : public ::testing::TestWithParam<std::size_t> {};

INSTANTIATE_TEST_SUITE_P(Threads, RoomEngines, ::testing::Values(1u, 2u, 3u, 10u),
                         [](const ::testing::TestParamInfo<std::size_t> &p) {
                           return std::to_string(p.param) + "Threads";
                         });

TEST_P(RoomEngines, MeasuredRoomOpensEverySocketOnEveryEngine) {
  const std::size_t engines = GetParam();
  MixedNames m(600);
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    for (const char *resolver : {"127.0.0.2", "localhost"}) {
      SCOPED_TRACE(std::string(transportName(io)) + ", " + resolver);
      // "localhost" is 127.0.0.1 or ::1, as the system orders them.
      FakeResolver r("127.0.0.2"), local("127.0.0.1"), local6("::1");
      Collect sink;
      DescriptorRoom room;
      {
        FreeDescriptors limit(32 + 16 * engines);
        room = measureDescriptorRoom({resolver}, engines);
        ASSERT_GE(room.Sockets, engines);
        for (FakeResolver *f : {&r, &local, &local6})
          f->defaultReply([sockets = room.Sockets](const Query &q) {
            return Reply::afterQueries(sockets, Reply::delayed(20, truth(q)));
          });
        EnginePool pool({resolver}, kPastAnyHold, room.Sockets, engines, io, WindowKind::Fixed);
        ASSERT_TRUE(pool.status().ok()) << pool.status().message();
        ASSERT_TRUE(pool.run(m.names, sink));
      }
      EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
      // Each name's one attempt opened its socket and sent its query.
      EXPECT_EQ(r.queryCount() + local.queryCount() + local6.queryCount(), m.names.size());
      EXPECT_LE(r.maxInFlight() + local.maxInFlight() + local6.maxInFlight(),
                static_cast<int>(room.Sockets));
    }
  }
}

// Threads take names while another closes the cursor, as engines do when
// one of them records the result that stops the run: the names handed out
// are exactly those counted before the close, each once. A stop that is a
// flag read before each take lets a thread that has just read "go on" take
// one more after the close, which shows within a few of these rounds.
TEST(NameCursor, NoIndexIsHandedOutAfterTheClose) {
  constexpr int kRounds = 100;
  constexpr std::size_t kTakers = 3;
  for (int round = 0; round < kRounds && !HasFailure(); round++) {
    NameCursor cursor(1'000'000);
    std::atomic<std::size_t> taken{0};
    std::vector<std::vector<std::uint32_t>> got(kTakers);
    std::vector<std::thread> takers;
    for (std::size_t t = 0; t < kTakers; t++)
      takers.emplace_back([&, t] {
        std::uint32_t i;
        while (cursor.take(i)) {
          got[t].push_back(i);
          taken.fetch_add(1, std::memory_order_relaxed);
        }
      });
    // Close while the takers are at it: far from the end of the names.
    while (taken.load(std::memory_order_relaxed) < 500)
      std::this_thread::yield();
    std::size_t before = cursor.close();
    for (std::thread &t : takers)
      t.join();
    std::vector<std::uint32_t> all;
    for (const auto &g : got)
      all.insert(all.end(), g.begin(), g.end());
    std::sort(all.begin(), all.end());
    SCOPED_TRACE("round " + std::to_string(round));
    EXPECT_TRUE(cursor.done());
    ASSERT_EQ(all.size(), before) << "an index was handed out after the close";
    for (std::size_t k = 0; k < all.size(); k++)
      ASSERT_EQ(all[k], k) << "an index handed out twice, or skipped";
  }
}

// An engine starts no name once its cursor is closed, though its own sink
// still says go on: in a pool the stop comes from another engine's thread,
// through the cursor alone. Here the sink closes it at its 25th result, as
// the pool does for the engine that records the stopping result, and every
// name counted before the close is started and recorded, no other.
TEST(Engine, StartsNoNameOnceTheCursorIsClosed) {
  struct Closing : Collect {
    NameCursor *cursor = nullptr;
    std::size_t closedAt = 0;
    void record(std::uint32_t i, Verdict v, bool silent) override {
      Collect::record(i, v, silent);
      if (got.size() == 25)
        closedAt = cursor->close();
    }
  };
  auto storage = numberedNames(300);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::delayed(5, Reply::a()));
    Engine engine({"127.0.0.2"}, kPastAnyHold, 10, io, WindowKind::Fixed);
    NameCursor cursor(names.size());
    Closing sink;
    sink.cursor = &cursor;
    ASSERT_TRUE(engine.run(names, cursor, sink));
    EXPECT_GE(sink.closedAt, 25u);
    EXPECT_LE(sink.closedAt, 25u + 9u); // the other slots' names at most
    EXPECT_EQ(sink.got.size(), sink.closedAt);
    EXPECT_EQ(r.queryCount(), sink.closedAt);
  }
}

// The crew of two engines, with only the first taking names: every slot
// was in flight and neither loop was busy.
void letGoAllButTheFirst(EngineCrew &crew) {
  for (std::size_t e = 0; e < 2; e++)
    for (std::size_t i = 0; i < crew.slots() / 2; i++)
      ASSERT_TRUE(crew.reserve(e, i));
  EXPECT_FALSE(crew.reserve(0, crew.slots() / 2));
  crew.busy(0, 0);
  crew.busy(1, 0);
  crew.decide();
  ASSERT_EQ(crew.taking(), 1u);
  crew.release(crew.slots() - crew.slots() % 2);
}

// An engine its crew let go starts no name: it returns at once, and the
// cursor still holds every name for the engines that take them.
TEST(Engine, AnEngineLetGoStartsNoName) {
  auto storage = numberedNames(50);
  std::vector<std::string_view> names(storage.begin(), storage.end());
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2");
    r.defaultReply(Reply::a());
    EngineCrew crew(30, 2);
    letGoAllButTheFirst(crew);
    Engine engine({"127.0.0.2"}, kPastAnyHold, crew.mostHeld(1), io, WindowKind::Fixed, {}, 1,
                  &crew);
    NameCursor cursor(names.size());
    Collect sink;
    ASSERT_TRUE(engine.run(names, cursor, sink));
    EXPECT_TRUE(sink.got.empty());
    EXPECT_EQ(r.queryCount(), 0u);
    std::uint32_t next = 99;
    ASSERT_TRUE(cursor.take(next));
    EXPECT_EQ(next, 0u) << "a name was taken and not started";
  }
}

// The first engine alone holds the crew's whole window: the replies wait
// until all of it is in flight, from that one engine. Every slot it
// reserved is free again once the run is over.
TEST(Engine, TheFirstEngineAloneHoldsTheCrewsWholeWindow) {
  constexpr std::size_t kWindow = 30;
  MixedNames m(300);
  for (EngineIo io : kTransports) {
    if (!runsHere(io))
      continue;
    SCOPED_TRACE(transportName(io));
    FakeResolver r("127.0.0.2");
    r.defaultReply(
        [](const Query &q) { return Reply::afterQueries(kWindow, Reply::delayed(5, truth(q))); });
    EngineCrew crew(kWindow, 2);
    letGoAllButTheFirst(crew);
    ASSERT_EQ(crew.mostHeld(0), kWindow);
    Engine engine({"127.0.0.2"}, kPastAnyHold, crew.mostHeld(0), io, WindowKind::Fixed, {}, 0,
                  &crew);
    NameCursor cursor(m.names.size());
    Collect sink;
    ASSERT_TRUE(engine.run(m.names, cursor, sink));
    EXPECT_EQ(m.wrong(sink), std::vector<std::string>{});
    EXPECT_EQ(r.maxInFlight(), static_cast<int>(kWindow));
    EXPECT_EQ(crew.reserved(), 0u);
  }
}

TEST(EngineThreads, OneThreadUnlessManyCpusAndAWideWindow) {
  const struct {
    std::size_t slots, cpus, want;
  } cases[] = {
      {1, 8, 1},    // -workers 1: the one-thread path, checks in queue order
      {1000, 1, 1}, // a one-CPU affinity mask
      {1000, 0, 1}, // a mask that could not be read
      {2 * kMinSlotsPerThread - 1, 8, 1},
      {2 * kMinSlotsPerThread, 8, 2},
      {1000, 2, 2},
      {100000, 64, kMaxEngineThreads},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::to_string(c.slots) + " slots, " + std::to_string(c.cpus) + " CPUs");
    EXPECT_EQ(engineThreadsFor(c.slots, c.cpus), c.want);
  }
}

} // namespace
} // namespace orvane

#pragma once
// Several engines, each on a thread of its own, that check one run's names
// together when one thread cannot keep up with the resolvers: they share
// the window, as many of them take names as their loops need (EngineCrew),
// and the results reach the caller as from one engine.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"
#include "resolve/engine.h"

namespace orvane {

// One resolver as a person watching the run sees it (EnginePool::gauges).
struct ResolverGauge {
  double Window = 0;         // attempts it may have in flight
  std::size_t Ceiling = 0;   // the most it may ever have
  std::uint64_t NoReply = 0; // attempts it left without a reply
};

class EnginePool {
public:
  // Engines for `resolvers` and `timeoutSeconds` (as Engine takes them) on
  // `threads` threads (at least 1, at most `slots`): the calling thread's,
  // which runs the first engine inside run(), and threads-1 threads started
  // here that live as long as the pool. The `slots` (at least 1) bound the
  // checks in flight on all engines together; the first engines that take
  // names hold them between them (each engine taking names holds the slots
  // over the number taking, rounded up), and every engine takes names at
  // first; those the loops do not need are let go, and come back when the
  // loops are busy (EngineCrew). Each engine is made on the thread that runs it
  // (an io_uring ring belongs to the thread that made it); the pool returns
  // once every engine is set up, or failed to be; see status(). When the
  // system refuses a thread, the engines there are threads for share the
  // window. With one thread this is exactly one Engine. Throws
  // std::bad_alloc, with no thread left running, when memory ran out
  // making any engine.
  EnginePool(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds,
             std::size_t slots, std::size_t threads, EngineIo io = EngineIo::Auto,
             WindowKind window = WindowKind::Adaptive);
  // Ends the threads after their runs; call it on the thread that made the
  // pool.
  ~EnginePool();
  EnginePool(const EnginePool &) = delete;
  EnginePool &operator=(const EnginePool &) = delete;

  // Done, or the first engine's set-up failure (Engine::status()).
  const Status &status() const;

  // Checks `names` as Engine::run does, on every engine at once, from the
  // thread that made the pool: names are started in queue order as slots
  // come free on any engine, and the call returns once every started check
  // has ended on every engine (the barrier). The calls to `sink` are made
  // one at a time, under one lock, so it needs none: record() once per
  // started name; keepDispatching() when the run begins and after every
  // record(), and once it says false no engine starts another name of
  // this run; droppedQueries() once per resolver over the pool's life, with the
  // figures of the engine that saw it scaled to the whole pool. Returns false
  // when the loop of any engine failed: then dispatch stops on all of them
  // and their checks in flight end as Engine::run ends them. Returns false
  // at once, starting nothing, when status() is a failure. When memory runs
  // out on any engine (std::bad_alloc, on its thread or in the sink), no
  // engine starts another name, and once every engine has left the run the
  // exception is rethrown here; the pool is not run again then.
  bool run(std::span<const std::string_view> names, ResultSink &sink);

  // The runs to come check `names` in all: no resolver's window sends them
  // faster than a fraction of a second allows (Pace::spreadOver). From the
  // thread that made the pool, before run().
  void spreadOver(std::size_t names);

  // From any thread, at any time: the run under way starts no further name
  // (as a "no" from the sink's keepDispatching() does) and its checks in
  // flight end as usual; every later run() starts nothing.
  void stop();
  // The same, and the checks in flight end at once, each recorded as an
  // "error" (within kDropWithin).
  void abandon();

  // Each resolver entry's window and its attempts that got no reply within
  // the timeout, over the pool's life, as the engines last published them:
  // from any thread, during a run too, without waiting for the engines.
  // Fills `out`, one per entry, in their order.
  void gauges(std::vector<ResolverGauge> &out) const;

  // Every engine's reports summed, per resolver entry, as the last run
  // left them; from the thread that made the pool, between runs.
  std::vector<ResolverReport> report() const;

  // Engines running, each on its own thread.
  std::size_t threads() const;
  // Which transport runs the attempts (false: epoll, or none available).
  bool usesUring() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Fewest slots an engine thread is given. More threads pay off where one
// thread is the limit (a resolver that answers at once: against a local
// authoritative server on 15 CPUs, 3 threads of 333 slots checked 123,000
// to 141,000 names a second, 7 of 143 slots 256,000, 10 of 100 408,000,
// 15 of 66 571,000). Where the replies are what the run waits for, each
// thread wakes for fewer of them at a time: with replies held 20 ms, 10
// threads spent 1.28 times the CPU per name of 3 at the same names a
// second, and 15 threads 1.35 times the CPU and 0.95 times the names.
// This share keeps the names.
inline constexpr std::size_t kMinSlotsPerThread = 96;
// Most engine threads a run uses; a thread beyond the CPUs adds nothing
// (measured on 2 CPUs with 3 and 4 threads).
inline constexpr std::size_t kMaxEngineThreads = 12;

// How many engine threads a window of `slots` is worth with `cpus` CPUs to
// run on: one per CPU, no more than kMaxEngineThreads, each with at least
// kMinSlotsPerThread slots; at least 1.
std::size_t engineThreadsFor(std::size_t slots, std::size_t cpus);
// The same for the CPUs this process may run on (its affinity mask; 1 when
// that cannot be read).
std::size_t engineThreadsFor(std::size_t slots);

} // namespace orvane

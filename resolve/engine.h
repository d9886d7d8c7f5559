#pragma once
// The event loop that checks many names at once on one thread: a fixed
// window of slots, one UDP socket per attempt, deadlines in a FIFO timer
// queue, and each name's resolvers tried strictly one after another.

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/status.h"

namespace orvane {

enum class Verdict : std::uint8_t { Nxdomain, Valid, Error };

// "nxdomain", "valid" or "error".
std::string_view verdictName(Verdict v);

// Hands out the indices of one run's names, each once and in ascending
// order, to the engines that share the run, each on its own thread: the
// names start in queue order, and an engine that is held up by slow names
// takes fewer of them instead of keeping a fixed share waiting.
class NameCursor {
public:
  explicit NameCursor(std::size_t count) : count_(count) {}
  // True once every index has been handed out.
  bool done() const { return next_.load(std::memory_order_relaxed) >= count_; }
  // The next index, or false when none is left.
  bool take(std::uint32_t &index) {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_)
      return false;
    index = static_cast<std::uint32_t>(i);
    return true;
  }

private:
  std::atomic<std::size_t> next_{0};
  std::size_t count_;
};

// Receives the engine's results, on the engine's thread.
class ResultSink {
public:
  virtual ~ResultSink() = default;
  // Called once per started name, in completion order, with the name's
  // index into the `names` passed to Engine::run.
  virtual void record(std::uint32_t index, Verdict verdict) = 0;
  // Asked before each name is started; false ends dispatch for this run
  // (checks in flight still finish and are recorded).
  virtual bool keepDispatching() { return true; }
};

// How attempts reach the network: io_uring where the system offers it (far
// fewer system calls), epoll otherwise. Tests pin one to cover both.
enum class EngineIo : std::uint8_t { Auto, Epoll, Uring };

class Engine {
public:
  // Checks against `resolvers` (entries as typed, each asked at entry +
  // ":53", strictly in order), each attempt bounded by `timeoutSeconds`
  // (0 means 2 s; a negative value, or one whose nanoseconds wrap negative,
  // fails every attempt unsent), with at most `slots` checks in flight (at
  // least 1). Sets up the transport and, when some entry is a host name,
  // the lookup threads; see status().
  Engine(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds, std::size_t slots,
         EngineIo io = EngineIo::Auto);
  ~Engine();
  Engine(const Engine &) = delete;
  Engine &operator=(const Engine &) = delete;

  // Done, or why nothing can be checked: no transport could be made, or the
  // host-name lookups could not start ("cannot set up the event loop
  // (io_uring: too many open files; epoll: too many open files)").
  const Status &status() const;

  // Checks names[0], names[1], ... starting them in that order, at most
  // `slots` at once, and returns when every started check has ended: the
  // return is the barrier. Returns false when the event loop itself fails
  // (waiting for events, or a submission the kernel refused); verdicts
  // recorded so far stand, and the rest of `names` is not started. Returns
  // false at once, starting nothing, when status() is a failure.
  bool run(std::span<const std::string_view> names, ResultSink &sink);
  // The same, but starts only the names whose indices `cursor` (made for
  // names.size()) hands this engine, while other engines, each on its own
  // thread, take the rest. `sink` may be shared with them when its calls
  // are made safe to come from several threads. An engine is used only on
  // the thread that made it.
  bool run(std::span<const std::string_view> names, NameCursor &cursor, ResultSink &sink);

  // Which transport runs the attempts (false: epoll, or none available).
  bool usesUring() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace orvane

#pragma once
// The event loop that checks many names at once on one thread: a fixed
// window of slots, one UDP socket per attempt, deadlines in a FIFO timer
// queue, and each name's resolvers tried strictly one after another.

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

  // Which transport runs the attempts (false: epoll, or none available).
  bool usesUring() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace orvane

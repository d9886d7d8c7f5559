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
#include "resolve/engine_crew.h"
#include "resolve/pace.h"

namespace orvane {

enum class Verdict : std::uint8_t { Nxdomain, Valid, Error };

// "nxdomain", "valid" or "error".
std::string_view verdictName(Verdict v);

// Hands out the indices of one run's names, each once and in ascending
// order, to the engines that share the run, each on its own thread: the
// names start in queue order, and an engine that is held up by slow names
// takes fewer of them instead of keeping a fixed share waiting.
//
// A run that must stop closes the cursor. The close and every take are
// read-modify-writes of one word, so each take falls wholly before the
// close or wholly after it: there is no moment in which an engine has
// seen "go on" and then takes a name that the stop should have kept back,
// as there is when a flag is read first and the name taken next.
class NameCursor {
public:
  explicit NameCursor(std::size_t count) : count_(count) {}
  // True once every index has been handed out, or the cursor is closed.
  bool done() const { return next_.load(std::memory_order_relaxed) >= count_; }
  // The next index, or false when none is left or the cursor is closed.
  bool take(std::uint32_t &index) {
    std::size_t i = next_.fetch_add(1, std::memory_order_relaxed);
    if (i >= count_)
      return false;
    index = static_cast<std::uint32_t>(i);
    return true;
  }
  // Hands out no index from now on, on any thread; returns how many were
  // handed out before (indices 0 to that count, less one). May be called
  // more than once, from any thread.
  std::size_t close() {
    std::size_t before = next_.fetch_or(kClosed, std::memory_order_relaxed) & ~kClosed;
    return before < count_ ? before : count_;
  }
  // Closes the cursor, and the engines that run it drop their checks in
  // flight (each as an "error") at their next turn, which comes within
  // kDropWithin: a run that is told to end at once.
  void abandon() {
    abandoned_.store(true, std::memory_order_relaxed);
    close();
  }
  bool abandoned() const { return abandoned_.load(std::memory_order_relaxed); }

private:
  // Set by close(): every later take() then reads an index past any count
  // (a run has fewer than 2^32 names, and the takes that follow a close
  // are a few per engine, so the count below it never reaches it).
  static constexpr std::size_t kClosed = std::size_t{1} << (sizeof(std::size_t) * 8 - 1);
  std::atomic<std::size_t> next_{0};
  std::atomic<bool> abandoned_{false};
  std::size_t count_;
};

// Longest an engine with checks in flight waits before it looks whether
// its cursor was abandoned: a second Ctrl-C must end the run at once, not
// after the last timeout.
inline constexpr std::int64_t kDropWithin = 100'000'000;

// What an NXDOMAIN reply shows of a filter in the resolver that sent it.
struct NxdomainSigns {
  // RA (recursion available) clear: a sign only where the resolver sets RA
  // on its other replies, as Quad9's filter marks what it blocks.
  bool RecursionClear = false;
  // An SOA in the authority section owned by neither the name nor an
  // ancestor of it: a policy zone's, as response-policy zones answer.
  bool SoaOutsideName = false;
  // AA (authoritative answer) set with RA set: from the resolver's own
  // data, where filters keep their blocked names, not from recursion,
  // which clears AA (Unbound's local zones and RPZ set it; its recursion,
  // cached or not, never did).
  bool LocalData = false;
};

// Receives the engine's results, on the engine's thread.
class ResultSink {
public:
  virtual ~ResultSink() = default;
  // Called once per started name, in completion order, with the name's
  // index into the `names` passed to Engine::run. `unanswered` is true for
  // an "error" that no resolver answered (no reply, ICMP unreachable, a
  // local failure, nothing sent) or that a resolver refused: what a
  // resolver that drops or refuses us, or no network, looks like. It is
  // false for an "error" that resolvers answered with errors of their own
  // (SERVFAIL, no answer record, another RCODE), and for every verdict.
  virtual void record(std::uint32_t index, Verdict verdict, bool unanswered) = 0;
  // Asked before each name is started; false ends dispatch for this run
  // (checks in flight still finish and are recorded).
  virtual bool keepDispatching() { return true; }
  // An NXDOMAIN reply of `resolver` to names[index] bears a sign that it
  // came from a filter, not from the name's zone (see NxdomainSigns). The
  // verdict is "nxdomain" all the same.
  virtual void nxdomainSigns(std::uint32_t resolver, std::uint32_t index, NxdomainSigns signs) {
    (void)resolver, (void)index, (void)signs;
  }
  // `resolver` set RA in a reply: said at least once, at its first such
  // reply on each engine, so that an RA clear on its NXDOMAIN stands out.
  virtual void recursionAvailable(std::uint32_t resolver) { (void)resolver; }
  // `resolver` (its index among the entries) drops queries: its window was
  // cut and a query to it got no reply within the whole timeout. It
  // answered `repliesPerSecond` in the second before the latest cut (0:
  // no rate is known yet, as after a ban in the run's first second), and
  // `window` of at most `ceiling` attempts may now be in flight to it.
  virtual void droppedQueries(std::uint32_t resolver, double repliesPerSecond, std::size_t window,
                              std::size_t ceiling) {
    (void)resolver, (void)repliesPerSecond, (void)window, (void)ceiling;
  }
};

// What happened with one resolver entry over the engine's runs so far.
struct ResolverReport {
  double Window = 0;       // attempts it may have in flight now
  std::size_t Ceiling = 0; // the most it may ever have (the slots)
  std::uint64_t Cuts = 0;  // times its window was cut
  std::uint64_t Replies = 0;
  // Attempts that gave no verdict, by cause.
  std::uint64_t NoReply = 0;     // nothing within the timeout
  std::uint64_t Refused = 0;     // REFUSED
  std::uint64_t ServFail = 0;    // SERVFAIL
  std::uint64_t NoAnswer = 0;    // NOERROR without an answer record, another RCODE, or unusable
  std::uint64_t Unreachable = 0; // ICMP unreachable
  std::uint64_t Local = 0;       // this system's socket, connect or send failed; a failed lookup
  // Adds the counts (not the window, which engines share).
  ResolverReport &operator+=(const ResolverReport &o);
};

// How many attempts go to each resolver at once: a window per resolver that
// finds what the resolver allows (Adaptive), or always every slot (Fixed;
// for tests that need the whole window at once).
enum class WindowKind : std::uint8_t { Adaptive, Fixed };

// How attempts reach the network: io_uring where the system offers it (far
// fewer system calls), epoll otherwise. Tests pin one to cover both.
enum class EngineIo : std::uint8_t { Auto, Epoll, Uring };

class Engine {
public:
  // Checks against `resolvers` (entries as typed, each asked at entry +
  // ":53", strictly in order), each attempt bounded by `timeoutSeconds`
  // (0 means 2 s; a negative value, or one whose nanoseconds wrap negative,
  // fails every attempt unsent), with at most `slots` checks in flight (at
  // least 1). With WindowKind::Adaptive each resolver's attempts in flight are
  // bounded by its own window besides (resolve/pace.h); a check whose
  // resolver's window is full keeps its slot and waits. Sets up the transport and, when some entry
  // is a host name, the lookup threads; see status(). `shares`, when given, holds each entry's
  // window as several engines share it (see EnginePool), this engine being `engineIndex` of them;
  // else the engine keeps windows of its own. `crew`, when given, is the pool's (EngineCrew):
  // then `slots` is the most this engine may hold, the crew bounds the checks in flight on all
  // its engines, and this one takes names only while the crew says it does.
  Engine(const std::vector<std::string> &resolvers, std::int64_t timeoutSeconds, std::size_t slots,
         EngineIo io = EngineIo::Auto, WindowKind window = WindowKind::Adaptive,
         std::span<PaceShare *const> shares = {}, std::size_t engineIndex = 0,
         EngineCrew *crew = nullptr);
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
  // thread, take the rest; once the cursor is closed, by any thread, it
  // starts no further name and returns when its checks in flight have
  // ended. With a crew it also returns once the crew lets it go (it takes
  // no names then) and its checks in flight have ended; it may be run again
  // on the same cursor. `sink` may be shared with them when its calls
  // are made safe to come from several threads. An engine is used only on
  // the thread that made it.
  bool run(std::span<const std::string_view> names, NameCursor &cursor, ResultSink &sink);

  // After run() threw (memory ran out): gives back what this engine holds
  // of the windows it shares with other engines, which may still be
  // running. The engine must not run again.
  void quit();

  // Which transport runs the attempts (false: epoll, or none available).
  bool usesUring() const;

  // One report per resolver entry, in their order; from the engine's thread.
  std::vector<ResolverReport> report() const;

private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

} // namespace orvane

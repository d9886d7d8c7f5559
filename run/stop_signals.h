#pragma once
// A stop from outside: Ctrl-C (SIGINT), a termination request (SIGTERM,
// from `timeout`, systemd, a CI job's time limit) or a hangup (SIGHUP).
// The first ends dispatch and lets the checks in flight end; a second
// drops them. Either way the run then saves what it found and ends with
// status 128 + the first signal's number.

#include <atomic>
#include <mutex>
#include <thread>

namespace orvane {

class EnginePool;

class StopSignals {
public:
  // Takes the three signals from the default action, which would end the
  // process with every verdict of the run, for a thread that only records
  // them and passes them on to the attached engine pool. Call it on the
  // main thread; the threads started afterwards block them anyway. When no
  // thread or descriptor can be had, the signals keep their default action
  // (the run is then lost to a stop, as it always was).
  StopSignals();
  ~StopSignals();
  StopSignals(const StopSignals &) = delete;
  StopSignals &operator=(const StopSignals &) = delete;

  // The first stop signal's number, or 0 while none came.
  int first() const { return first_.load(std::memory_order_acquire); }
  bool requested() const { return first() != 0; }
  // The second's, or 0.
  int second() const { return second_.load(std::memory_order_acquire); }

  // While attached, a stop reaches `pool` at once (EnginePool::stop, then
  // EnginePool::abandon); one that came before reaches it here. Detach
  // before the pool goes.
  void attach(EnginePool &pool);
  void detach();

private:
  void watch();

  std::mutex mu_; // around pool_ and the calls on it
  EnginePool *pool_ = nullptr;
  std::atomic<int> first_{0}, second_{0};
  int signalFd_ = -1, quitFd_ = -1;
  std::thread watcher_;
};

// "SIGINT", "SIGTERM", "SIGHUP", or "signal N".
const char *stopSignalName(int sig, char (&buf)[24]);

} // namespace orvane

#pragma once
// The signals that end a run from outside: an interrupt from the terminal, a
// termination request, a hangup, a quit. Held off while the lists are
// saved, so a run that is stopped then still saves both.

#include <csignal>

namespace orvane {

// The set of them.
inline sigset_t runEndingSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
    sigaddset(&set, sig);
  return set;
}

// Those of them that stop a run in an orderly way (run/stop_signals.h):
// what it found is saved. A quit keeps its default action but for the save.
inline sigset_t stopSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP})
    sigaddset(&set, sig);
  return set;
}

// Every thread the program starts blocks them for its whole life. A signal
// sent to the process goes to any thread that does not block it, and its
// default action ends the whole process: a stop must reach the thread that
// watches for it, and a quit the main thread, which holds it off while the
// lists are saved.
inline void blockRunEndingSignals() {
  sigset_t set = runEndingSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Held around the start of a thread: a new thread takes the mask of the
// thread that starts it, and one that blocked them only as its first step
// would take a quit sent before that step (during a save, say, which the
// main thread holds a quit off for) and end the process. So the starting
// thread blocks them too, until the new thread is started.
class StartingThreads {
public:
  StartingThreads() {
    sigset_t set = runEndingSignals();
    ::pthread_sigmask(SIG_BLOCK, &set, &old_);
  }
  ~StartingThreads() { ::pthread_sigmask(SIG_SETMASK, &old_, nullptr); }
  StartingThreads(const StartingThreads &) = delete;
  StartingThreads &operator=(const StartingThreads &) = delete;

private:
  sigset_t old_;
};

} // namespace orvane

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

// Every thread the program starts calls this first. A signal sent to the
// process goes to any thread that does not block it, and its default action
// ends the whole process: a stop must reach the thread that watches for it,
// and a quit the main thread, which holds it off while the lists are saved.
inline void blockRunEndingSignals() {
  sigset_t set = runEndingSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

} // namespace orvane

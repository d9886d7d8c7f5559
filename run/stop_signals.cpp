// The stop signals' watcher: a thread that reads them from a signalfd, so
// no handler runs inside the engine's loop or inside a save, and a signal
// during a save takes effect once it has ended (the run looks at the flags
// only between saves).

#include "run/stop_signals.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <system_error>
#include <unistd.h>

#include "common/clock.h"
#include "common/signals.h"
#include "resolve/engine_pool.h"

namespace orvane {

StopSignals::StopSignals() {
  sigset_t set = stopSignals();
  sigset_t old;
  ::pthread_sigmask(SIG_BLOCK, &set, &old);
  signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
  quitFd_ = ::eventfd(0, EFD_CLOEXEC);
  if (signalFd_ >= 0 && quitFd_ >= 0) {
    try {
      StartingThreads starting;
      watcher_ = std::thread([this] {
        blockRunEndingSignals();
        watch();
      });
      return;
    } catch (const std::system_error &) {
    }
  }
  if (signalFd_ >= 0)
    ::close(signalFd_);
  if (quitFd_ >= 0)
    ::close(quitFd_);
  signalFd_ = quitFd_ = -1;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

StopSignals::~StopSignals() {
  if (!watcher_.joinable())
    return;
  std::uint64_t one = 1;
  while (::write(quitFd_, &one, sizeof one) < 0 && errno == EINTR) {
  }
  watcher_.join();
  ::close(signalFd_);
  ::close(quitFd_);
  // The signals stay blocked: the process is about to end with the status
  // the run gave, and one that comes now changes nothing.
}

// The same signal again within this of the first is the same stop, not a
// second one; a person's second Ctrl-C comes later than that.
constexpr std::int64_t kSameStop = 100'000'000;

void StopSignals::watch() {
  std::int64_t firstAt = 0;
  for (;;) {
    pollfd fds[2] = {{signalFd_, POLLIN, 0}, {quitFd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR)
        continue;
      return;
    }
    if ((fds[1].revents & POLLIN) != 0)
      return;
    if ((fds[0].revents & POLLIN) == 0)
      continue;
    signalfd_siginfo info{};
    ssize_t n = ::read(signalFd_, &info, sizeof info);
    if (n != static_cast<ssize_t>(sizeof info))
      continue;
    int sig = static_cast<int>(info.ssi_signo);
    std::int64_t now = monotonicNs();
    std::lock_guard lock(mu_);
    if (first_.load(std::memory_order_relaxed) == 0) {
      first_.store(sig, std::memory_order_release);
      firstAt = now;
      if (pool_ != nullptr)
        pool_->stop();
    } else if (sig == first_.load(std::memory_order_relaxed) && now - firstAt < kSameStop) {
      // The same stop, sent again at once: timeout(1) sends its signal to
      // the process and then to its whole group, so the run gets it twice.
    } else {
      if (second_.load(std::memory_order_relaxed) == 0)
        second_.store(sig, std::memory_order_release);
      if (pool_ != nullptr)
        pool_->abandon();
    }
  }
}

void StopSignals::attach(EnginePool &pool) {
  std::lock_guard lock(mu_);
  pool_ = &pool;
  if (second() != 0)
    pool.abandon();
  else if (first() != 0)
    pool.stop();
}

void StopSignals::detach() {
  std::lock_guard lock(mu_);
  pool_ = nullptr;
}

const char *stopSignalName(int sig, char (&buf)[24]) {
  switch (sig) {
  case SIGINT:
    return "SIGINT";
  case SIGTERM:
    return "SIGTERM";
  case SIGHUP:
    return "SIGHUP";
  default:
    std::snprintf(buf, sizeof buf, "signal %d", sig);
    return buf;
  }
}

} // namespace orvane

// The pool-wide count of checks in flight, the rule for how many engines
// take names, and how busy a loop is by the scheduler's counts.

#include "resolve/engine_crew.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

namespace orvane {
namespace {

// The slots count as full with no more than a sixteenth of them free.
constexpr std::size_t kNearlyFull = 16;

} // namespace

std::size_t enginesToTake(double busy, bool slotsFull, std::size_t taking, std::size_t engines,
                          std::size_t fewest) {
  engines = std::max<std::size_t>(engines, 1);
  fewest = std::clamp<std::size_t>(fewest, 1, engines);
  taking = std::clamp(taking, fewest, engines);
  if (!(busy >= 0)) // NaN: no sample says anything
    return taking;
  // Enough engines that each would be busy kBusiestTaking at most, or
  // kBusiestKept when fewer than now: between the two, as many as now.
  auto enough = [&](double share) {
    double want = std::ceil(busy / share);
    if (want >= static_cast<double>(engines))
      return engines;
    return std::max<std::size_t>(static_cast<std::size_t>(want), 1);
  };
  std::size_t more = enough(kBusiestTaking);
  if (more > taking)
    return more;
  std::size_t fewer = enough(kBusiestKept);
  if (fewer < taking && slotsFull)
    return std::max(fewer, fewest);
  return taking;
}

EngineCrew::EngineCrew(std::size_t slots, std::size_t engines)
    : slots_(std::max<std::size_t>(slots, 1)), engines_(std::max<std::size_t>(engines, 1)),
      mostPerEngine_(std::max(kMostSlotsPerEngine, (slots_ + engines_ - 1) / engines_)),
      fewest_((slots_ + mostPerEngine_ - 1) / mostPerEngine_), taking_(engines_),
      busy_(std::make_unique<std::atomic<double>[]>(engines_)) {
  for (std::size_t i = 0; i < engines_; i++)
    busy_[i].store(1.0, std::memory_order_relaxed); // until sampled: as busy as can be
}

std::size_t EngineCrew::evenShare(std::size_t engine) const {
  return slots_ / engines_ + (engine < slots_ % engines_ ? 1 : 0);
}

std::size_t EngineCrew::mostHeld(std::size_t engine) const {
  return std::min((slots_ + engine) / (engine + 1), mostPerEngine_);
}

bool EngineCrew::reserve(std::size_t engine, std::size_t holding) {
  std::size_t taking = taking_.load(std::memory_order_relaxed);
  if (engine >= taking)
    return false;
  // The increment is the reservation: two engines that both see the last
  // free slot cannot both keep it.
  if (holding < (slots_ + taking - 1) / taking) {
    if (inFlight_.fetch_add(1, std::memory_order_acq_rel) < slots_)
      return true;
    release();
  }
  // The slots are what the run waits for only when (nearly) all are in
  // flight: an engine at its part while others wait for a resolver's
  // window to open is not that. Nearly: between a reply and the name that
  // takes its slot, a few are always free.
  if (inFlight_.load(std::memory_order_relaxed) + slots_ / kNearlyFull >= slots_ &&
      !slotsFull_.load(std::memory_order_relaxed))
    slotsFull_.store(true, std::memory_order_relaxed);
  return false;
}

void EngineCrew::decide() {
  double sum = 0;
  for (std::size_t i = 0; i < engines_; i++)
    sum += busy_[i].load(std::memory_order_relaxed);
  std::size_t was = taking_.load(std::memory_order_relaxed);
  bool slotsFull = slotsFull_.exchange(false, std::memory_order_relaxed);
  std::size_t now = enginesToTake(sum, slotsFull, was, engines_, fewest_);
  if (now == was)
    return;
  taking_.store(now, std::memory_order_relaxed);
  if (now > was)
    wakeAll();
}

bool ThreadBusy::readCounts(std::int64_t &busyNs) {
  int fd = ::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return false;
  char text[96];
  ssize_t n;
  do
    n = ::read(fd, text, sizeof text - 1);
  while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0)
    return false;
  text[n] = '\0';
  // "<ns running> <ns waiting to run> <timeslices>"
  char *end = nullptr;
  long long running = std::strtoll(text, &end, 10);
  if (end == text)
    return false;
  char *waitingStart = end;
  long long waiting = std::strtoll(waitingStart, &end, 10);
  if (end == waitingStart || running < 0 || waiting < 0)
    return false;
  busyNs = static_cast<std::int64_t>(running + waiting);
  return true;
}

void ThreadBusy::restart(std::int64_t now) {
  startedAt_ = now;
  if (!readCounts(busyAtStart_))
    busyAtStart_ = -1;
}

bool ThreadBusy::sample(std::int64_t now, double &share) {
  if (now - startedAt_ < kBusySampleNs)
    return false;
  std::int64_t busyNow = -1;
  if (!readCounts(busyNow))
    busyNow = -1;
  share = 1;
  if (busyAtStart_ >= 0 && busyNow >= busyAtStart_)
    share = std::min(1.0, static_cast<double>(busyNow - busyAtStart_) /
                              static_cast<double>(now - startedAt_));
  startedAt_ = now;
  busyAtStart_ = busyNow;
  return true;
}

void EngineCrew::wakeAll() {
  epoch_.fetch_add(1, std::memory_order_acq_rel);
  epoch_.notify_all();
}

} // namespace orvane

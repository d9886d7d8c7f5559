// The epoll transport: plain system calls per attempt, readiness from one
// epoll set, deadlines from a FIFO queue.

#include <array>
#include <cerrno>
#include <climits>
#include <sys/epoll.h>
#include <vector>

#include "common/clock.h"
#include "common/errors.h"
#include "resolve/deadline_queue.h"
#include "resolve/transport.h"
#include "resolve/unique_fd.h"

namespace orvane {

namespace {

constexpr std::uint64_t kWatchTag = ~std::uint64_t{0};

class EpollTransport final : public Transport {
public:
  explicit EpollTransport(std::uint32_t slots) : slots_(slots), deadlines_(slots) {
    epoll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    if (!epoll_)
      setupErrno_ = errno;
  }

  // 0 when the epoll set was made, else the errno of that failure.
  int setupErrno() const { return setupErrno_; }

  bool start(std::uint32_t slot, const sockaddr_storage &address, socklen_t length,
             std::span<const std::uint8_t> query, std::int64_t deadlineNs) override {
    Slot &s = slots_[slot];
    s.generation++;
    UniqueFd fd(::socket(address.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    if (!fd || ::connect(fd.get(), reinterpret_cast<const sockaddr *>(&address), length) != 0)
      return false;
    if (::send(fd.get(), query.data(), query.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(query.size()))
      return false;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = std::uint64_t{s.generation} << 32 | slot;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd.get(), &ev) != 0)
      return false;
    s.fd = std::move(fd);
    deadlines_.push(slot, deadlineNs);
    return true;
  }

  void readMore(std::uint32_t slot) override { slots_[slot].keepReading = true; }

  void close(std::uint32_t slot) override {
    Slot &s = slots_[slot];
    deadlines_.remove(slot);
    s.fd.reset();
    s.generation++;
  }

  bool isUring() const override { return false; }
  // Every step is a plain system call whose failure fails only its attempt.
  bool broken() const override { return false; }

  bool wait(std::int64_t wakeAtNs, int watchFd, TransportEvents &events) override {
    if (watchFd != watched_ && watchFd >= 0) {
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = kWatchTag;
      if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, watchFd, &ev) != 0)
        return false;
      watched_ = watchFd;
    }
    std::int64_t now = monotonicNs();
    std::int64_t until = deadlines_.empty() ? -1 : deadlines_.frontDeadline();
    if (wakeAtNs >= 0 && (until < 0 || wakeAtNs < until))
      until = wakeAtNs;
    int n = ::epoll_wait(epoll_.get(), events_.data(), static_cast<int>(events_.size()),
                         waitMs(until, now));
    if (n < 0 && errno != EINTR)
      return false;
    for (int i = 0; i < n; i++) {
      std::uint64_t tag = events_[static_cast<std::size_t>(i)].data.u64;
      if (tag == kWatchTag) {
        events.readable(watched_);
        continue;
      }
      auto slot = static_cast<std::uint32_t>(tag);
      if (slots_[slot].fd && slots_[slot].generation == static_cast<std::uint32_t>(tag >> 32))
        drain(slot, events);
    }
    expire(monotonicNs(), events);
    return true;
  }

private:
  struct Slot {
    UniqueFd fd;
    std::uint32_t generation = 0; // bumped per attempt: stale events are told apart
    bool keepReading = false;
  };

  static int waitMs(std::int64_t until, std::int64_t now) {
    if (until < 0)
      return -1;
    std::int64_t left = until - now;
    if (left <= 0)
      return 0;
    std::int64_t ms = (left + 999'999) / 1'000'000;
    return ms > INT_MAX ? INT_MAX : static_cast<int>(ms);
  }

  // Reads until the socket is empty or the engine is done with the attempt.
  void drain(std::uint32_t slot, TransportEvents &events) {
    Slot &s = slots_[slot];
    std::uint32_t generation = s.generation;
    for (;;) {
      ssize_t n = ::recv(s.fd.get(), buffer_.data(), buffer_.size(), 0);
      if (n < 0) {
        if (errno == EINTR)
          continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK)
          return;
        AttemptFailure why = unreachable(errno) ? AttemptFailure::Unreachable : AttemptFailure::Local;
        close(slot); // ICMP error or another socket error
        events.failed(slot, why);
        return;
      }
      s.keepReading = false;
      events.datagram(slot, std::span(buffer_.data(), static_cast<std::size_t>(n)));
      if (s.generation != generation || !s.keepReading)
        return;
    }
  }

  void expire(std::int64_t now, TransportEvents &events) {
    while (!deadlines_.empty() && deadlines_.frontDeadline() <= now) {
      std::uint32_t slot = deadlines_.front();
      close(slot);
      events.failed(slot, AttemptFailure::Timeout);
    }
  }

  std::vector<Slot> slots_;
  DeadlineQueue deadlines_; // every attempt's read deadline
  UniqueFd epoll_;
  int setupErrno_ = 0;
  int watched_ = -1;
  std::array<std::uint8_t, 512> buffer_{};
  std::array<epoll_event, 1024> events_{};
};

} // namespace

std::unique_ptr<Transport> makeEpollTransport(std::uint32_t slots, std::string &error) {
  auto t = std::make_unique<EpollTransport>(slots);
  if (t->setupErrno() != 0) {
    error = "epoll: " + errorText(t->setupErrno());
    return nullptr;
  }
  return t;
}

} // namespace orvane

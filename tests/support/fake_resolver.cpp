// The scripted resolver: its socket, script and log, and the serving thread
// with its timer list for delayed datagrams and its list of held ones.

#include "tests/support/fake_resolver.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <poll.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace orvane::test {
namespace {

// Every fake of the process draws arrival numbers from one counter, so logs
// of several fakes can be merged in the order the client asked them.
std::atomic<std::uint64_t> nextSeq{1};

// Datagrams read per wake-up before due timers get their turn, so a flood of
// queries cannot starve delayed replies.
constexpr int kDrainLimit = 256;

// Room for a burst of a thousand queries (the tool's default window) without
// the kernel dropping any; the default 208 KiB buffer does drop some.
constexpr int kReceiveBuffer = 4 << 20;

[[noreturn]] void fail(const std::string &address, const char *what) {
  int err = errno;
  throw std::runtime_error("fake resolver " + address + ": " + what + ": " + std::strerror(err));
}

} // namespace

FakeResolver::Fd::~Fd() {
  if (Value >= 0)
    ::close(Value);
}

FakeResolver::FakeResolver(std::string address, Script script, std::uint16_t port)
    : address_(std::move(address)), default_(std::make_shared<const Reply>(Reply::refused())) {
  for (auto &[name, reply] : script)
    setReply(std::move(name), std::move(reply));

  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
  if (::inet_pton(AF_INET, address_.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    addrLen = sizeof *v4;
  } else if (::inet_pton(AF_INET6, address_.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    addrLen = sizeof *v6;
  } else {
    errno = EINVAL;
    fail(address_, "not an address literal");
  }

  socket_.Value = ::socket(addr.ss_family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (socket_.Value < 0)
    fail(address_, "socket");
  int on = 1;
  if (addr.ss_family == AF_INET6 &&
      ::setsockopt(socket_.Value, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
    fail(address_, "IPV6_V6ONLY");
  // SO_RCVBUFFORCE passes rmem_max but needs real root; else take what
  // SO_RCVBUF gives.
  int size = kReceiveBuffer;
  if (::setsockopt(socket_.Value, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
    ::setsockopt(socket_.Value, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  if (::bind(socket_.Value, reinterpret_cast<sockaddr *>(&addr), addrLen) != 0)
    fail(address_, "bind");
  addrLen = sizeof addr;
  if (::getsockname(socket_.Value, reinterpret_cast<sockaddr *>(&addr), &addrLen) != 0)
    fail(address_, "getsockname");
  port_ = ntohs(addr.ss_family == AF_INET ? v4->sin_port : v6->sin6_port);

  wake_.Value = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_.Value < 0)
    fail(address_, "eventfd");
  thread_ = std::thread([this] { serve(); });
}

FakeResolver::~FakeResolver() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake();
  thread_.join();
}

void FakeResolver::wake() const {
  std::uint64_t one = 1;
  // An eventfd write of 8 bytes cannot fail short of a full counter, which
  // these writes never reach; if one did, join would hang and show it.
  [[maybe_unused]] ssize_t n = ::write(wake_.Value, &one, sizeof one);
}

void FakeResolver::setReply(std::string name, Reply reply) {
  if (name.empty() || name.back() != '.')
    name.push_back('.');
  auto shared = std::make_shared<const Reply>(std::move(reply));
  std::lock_guard lock(mutex_);
  script_[std::move(name)] = std::move(shared);
}

void FakeResolver::defaultReply(Reply reply) {
  auto shared = std::make_shared<const Reply>(std::move(reply));
  std::lock_guard lock(mutex_);
  default_ = std::move(shared);
  chooser_.reset();
}

void FakeResolver::defaultReply(Choose choose) {
  auto shared = std::make_shared<const Choose>(std::move(choose));
  std::lock_guard lock(mutex_);
  chooser_ = std::move(shared);
}

std::vector<Query> FakeResolver::queries() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<std::string> FakeResolver::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  out.reserve(log_.size());
  for (const Query &q : log_)
    out.push_back(q.Name);
  return out;
}

std::size_t FakeResolver::queryCount() const {
  std::lock_guard lock(mutex_);
  return log_.size();
}

bool FakeResolver::waitForQueries(std::size_t n, std::chrono::milliseconds limit) const {
  std::unique_lock lock(mutex_);
  return logged_.wait_for(lock, limit, [&] { return log_.size() >= n; });
}

int FakeResolver::maxInFlight() const {
  std::lock_guard lock(mutex_);
  return maxInFlight_;
}

std::uint64_t FakeResolver::datagramsSent() const {
  std::lock_guard lock(mutex_);
  return sent_;
}

void FakeResolver::release() {
  {
    std::lock_guard lock(mutex_);
    releases_++;
  }
  wake();
}

std::uint64_t FakeResolver::heldPastLimit() const {
  std::lock_guard lock(mutex_);
  return heldPastLimit_;
}

void FakeResolver::clear() {
  std::lock_guard lock(mutex_);
  log_.clear();
  maxInFlight_ = inFlight_;
  sent_ = 0;
  heldPastLimit_ = 0;
}

bool FakeResolver::inject(const Query &to, const Bytes &datagram) const {
  sockaddr_storage addr{};
  socklen_t addrLen = 0;
  auto *v4 = reinterpret_cast<sockaddr_in *>(&addr);
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&addr);
  if (::inet_pton(AF_INET, to.SourceAddress.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(to.SourcePort);
    addrLen = sizeof *v4;
  } else if (::inet_pton(AF_INET6, to.SourceAddress.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(to.SourcePort);
    addrLen = sizeof *v6;
  } else {
    return false;
  }
  // The socket is only read by the serving thread; a send from another
  // thread on the same UDP socket is safe and leaves as one datagram.
  return ::sendto(socket_.Value, datagram.data(), datagram.size(), 0,
                  reinterpret_cast<const sockaddr *>(&addr),
                  addrLen) == static_cast<ssize_t>(datagram.size());
}

std::shared_ptr<const Reply> FakeResolver::choose(const Query &query) const {
  std::shared_ptr<const Choose> chooser;
  {
    std::lock_guard lock(mutex_);
    if (auto it = script_.find(query.Name); it != script_.end())
      return it->second;
    if (!chooser_)
      return default_;
    chooser = chooser_;
  }
  // The test's function runs unlocked, so it may look at the fake itself.
  return std::make_shared<const Reply>((*chooser)(query));
}

void FakeResolver::serve() {
  using Clock = std::chrono::steady_clock;
  struct Pending {
    sockaddr_storage To;
    socklen_t ToLen;
    Bytes Datagram;
    // The query's datagrams not yet sent: it leaves flight with the last,
    // whichever that is once holds end at their own times.
    std::shared_ptr<std::size_t> Left;
  };
  // A datagram waiting for its hold to end (Reply::afterQueries).
  struct Held {
    std::uint64_t Until; // ends once arrived_ reaches this
    std::uint64_t Epoch; // ends once releases_ passes this
    Clock::time_point Limit;
    int DelayMs;
    Pending P;
  };
  // Keyed by due time, then by scheduling order, so datagrams due together
  // leave in the order their reply lists them.
  std::map<std::pair<Clock::time_point, std::uint64_t>, Pending> timers;
  std::uint64_t scheduled = 0;
  std::vector<Held> held; // in arrival order, so datagrams freed together keep it
  Bytes buffer(65536);

  auto schedule = [&](Clock::time_point due, Pending p) {
    timers.emplace(std::pair(due, scheduled++), std::move(p));
  };

  auto sendDue = [&](Clock::time_point now) {
    while (!timers.empty() && timers.begin()->first.first <= now) {
      auto node = timers.extract(timers.begin());
      Pending &p = node.mapped();
      // Counted before the send, so a test that has just received the
      // datagram never reads a count without it.
      {
        std::lock_guard lock(mutex_);
        sent_++;
        if (--*p.Left == 0)
          inFlight_--;
      }
      // A client that has gone away answers with ICMP, which an unconnected
      // socket never reports; loopback drops nothing else on the way out.
      ::sendto(socket_.Value, p.Datagram.data(), p.Datagram.size(), 0,
               reinterpret_cast<sockaddr *>(&p.To), p.ToLen);
    }
  };

  // Moves every datagram whose hold has ended to the timers, due its delay
  // from now.
  auto endHolds = [&](Clock::time_point now) {
    if (held.empty())
      return;
    std::uint64_t arrived = 0, releases = 0, pastLimit = 0;
    {
      std::lock_guard lock(mutex_);
      arrived = arrived_;
      releases = releases_;
    }
    std::vector<Held> still;
    for (Held &h : held) {
      bool event = arrived >= h.Until || releases > h.Epoch;
      if (!event && now < h.Limit) {
        still.push_back(std::move(h));
        continue;
      }
      if (!event)
        pastLimit++;
      schedule(now + std::chrono::milliseconds(std::max(0, h.DelayMs)), std::move(h.P));
    }
    held = std::move(still);
    if (pastLimit > 0) {
      std::lock_guard lock(mutex_);
      heldPastLimit_ += pastLimit;
    }
  };

  auto receive = [&](const sockaddr_storage &from, socklen_t fromLen, std::size_t size,
                     Clock::time_point now) {
    Query q;
    q.Raw.assign(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size));
    if (auto parsed = parseQuery(q.Raw)) {
      q.Name = std::move(parsed->Name);
      q.Labels = std::move(parsed->Labels);
      q.Id = parsed->Id;
      q.Flags = parsed->Flags;
      q.Type = parsed->Type;
      q.Class = parsed->Class;
      q.Question = std::move(parsed->Question);
      q.Parsed = true;
    }
    q.Resolver = address_;
    char text[INET6_ADDRSTRLEN] = "";
    ::inet_ntop(
        from.ss_family,
        from.ss_family == AF_INET
            ? static_cast<const void *>(&reinterpret_cast<const sockaddr_in *>(&from)->sin_addr)
            : &reinterpret_cast<const sockaddr_in6 *>(&from)->sin6_addr,
        text, sizeof text);
    q.SourceAddress = text;
    q.SourcePort =
        ntohs(from.ss_family == AF_INET ? reinterpret_cast<const sockaddr_in *>(&from)->sin_port
                                        : reinterpret_cast<const sockaddr_in6 *>(&from)->sin6_port);
    q.Seq = nextSeq.fetch_add(1);
    q.Received = now;
    // What a hold of this query counts from: arrivals before the log's
    // first entry, and releases before this one.
    std::uint64_t logStart = 0, epoch = 0;
    {
      std::lock_guard lock(mutex_);
      log_.push_back(q);
      arrived_++;
      logStart = arrived_ - log_.size();
      epoch = releases_;
    }
    logged_.notify_all();
    if (!q.Parsed)
      return;

    std::shared_ptr<const Reply> reply = choose(q);
    const auto &datagrams = reply->datagrams();
    if (datagrams.empty())
      return;
    {
      std::lock_guard lock(mutex_);
      inFlight_++;
      maxInFlight_ = std::max(maxInFlight_, inFlight_);
    }
    auto left = std::make_shared<std::size_t>(datagrams.size());
    for (const Reply::Datagram &d : datagrams) {
      Pending p{from, fromLen, d.Make(q), left};
      if (d.HoldUntil == 0) {
        schedule(now + std::chrono::milliseconds(std::max(0, d.DelayMs)), std::move(p));
        continue;
      }
      std::uint64_t until = d.HoldUntil == SIZE_MAX || d.HoldUntil > UINT64_MAX - logStart
                                ? UINT64_MAX
                                : logStart + d.HoldUntil;
      held.push_back(Held{until, epoch, now + std::chrono::milliseconds(d.HoldLimitMs), d.DelayMs,
                          std::move(p)});
    }
    // This arrival may be the one a hold waited for, its own included.
    endHolds(now);
  };

  for (;;) {
    auto now = Clock::now();
    int waitMs = -1;
    auto next = Clock::time_point::max();
    if (!timers.empty())
      next = timers.begin()->first.first;
    for (const Held &h : held)
      next = std::min(next, h.Limit);
    if (next != Clock::time_point::max()) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(next - now);
      waitMs = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, INT_MAX));
    }
    pollfd fds[2] = {{socket_.Value, POLLIN, 0}, {wake_.Value, POLLIN, 0}};
    if (::poll(fds, 2, waitMs) < 0 && errno != EINTR) {
      std::perror("fake resolver: poll");
      return;
    }
    if (fds[1].revents != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] ssize_t n = ::read(wake_.Value, &count, sizeof count);
      std::lock_guard lock(mutex_);
      if (stopping_)
        return;
    }
    if (fds[0].revents & POLLIN) {
      for (int i = 0; i < kDrainLimit; i++) {
        sockaddr_storage from{};
        socklen_t fromLen = sizeof from;
        ssize_t got = ::recvfrom(socket_.Value, buffer.data(), buffer.size(), MSG_DONTWAIT,
                                 reinterpret_cast<sockaddr *>(&from), &fromLen);
        if (got < 0) {
          if (errno == EINTR)
            continue;
          break; // EAGAIN: drained
        }
        now = Clock::now();
        receive(from, fromLen, static_cast<std::size_t>(got), now);
        // Immediate replies leave before the next query is read, so only
        // delayed and held ones ever overlap in flight.
        sendDue(now);
      }
    }
    now = Clock::now();
    endHolds(now);
    sendDue(now);
  }
}

std::vector<Query> mergedQueries(std::initializer_list<const FakeResolver *> fakes) {
  std::vector<Query> all;
  for (const FakeResolver *fake : fakes) {
    std::vector<Query> some = fake->queries();
    all.insert(all.end(), some.begin(), some.end());
  }
  std::sort(all.begin(), all.end(), [](const Query &x, const Query &y) { return x.Seq < y.Seq; });
  return all;
}

} // namespace orvane::test

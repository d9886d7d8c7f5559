// Host-name lookups on a thread pool.

#include "resolve/host_lookup.h"

#include <algorithm>
#include <arpa/inet.h>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <netdb.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <system_error>
#include <thread>
#include <unistd.h>

#include "common/clock.h"
#include "common/errors.h"
#include "common/signals.h"

namespace orvane {

struct HostLookup::State {
  struct Job {
    std::string host;
    std::uint64_t tag;
    std::int64_t deadline;
  };
  std::mutex mu;
  std::condition_variable wake;
  std::deque<Job> jobs;
  std::vector<LookupResult> done;
  bool stopping = false;
  bool outOfMemory = false; // a result could not be kept; collect() throws
  int eventFd = -1;

  ~State() {
    if (eventFd >= 0)
      ::close(eventFd);
  }

  void work() {
    for (;;) {
      Job job;
      {
        std::unique_lock lock(mu);
        wake.wait(lock, [&] { return stopping || !jobs.empty(); });
        if (stopping)
          return;
        job = std::move(jobs.front());
        jobs.pop_front();
      }
      LookupResult r;
      r.Tag = job.tag;
      if (monotonicNs() < job.deadline)
        resolve(job.host, r);
      std::lock_guard lock(mu);
      if (stopping)
        return;
      try {
        done.push_back(r);
      } catch (const std::bad_alloc &) {
        // Said on the engine's thread, which handles running out of memory;
        // an exception must not leave this one.
        outOfMemory = true;
      }
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = ::write(eventFd, &one, sizeof one);
    }
  }

  static void resolve(const std::string &host, LookupResult &r) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo *list = nullptr;
    if (::getaddrinfo(host.c_str(), "53", &hints, &list) != 0 || list == nullptr)
      return;
    // The system orders the addresses by preference; take the first.
    if (list->ai_addrlen <= sizeof r.Address) {
      std::memcpy(&r.Address, list->ai_addr, list->ai_addrlen);
      r.AddressLength = list->ai_addrlen;
      r.Ok = true;
    }
    ::freeaddrinfo(list);
  }
};

HostLookup::HostLookup() : state_(std::make_shared<State>()) {}

std::unique_ptr<HostLookup> HostLookup::start(unsigned threads, std::string &error) {
  // Without the eventfd no result would ever reach the engine: every
  // host-name attempt would wait out its deadline, silently.
  int eventFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (eventFd < 0) {
    error = "eventfd: " + errorText(errno);
    return nullptr;
  }
  std::unique_ptr<HostLookup> lookup(new HostLookup());
  lookup->state_->eventFd = eventFd; // closed with the state
  unsigned started = 0;
  StartingThreads starting;
  for (unsigned i = 0; i < std::max(threads, 1u); i++) {
    try {
      std::thread([s = lookup->state_] {
        blockRunEndingSignals();
        ::pthread_setname_np(::pthread_self(), "lookup");
        s->work();
      }).detach();
      started++;
    } catch (const std::system_error &e) {
      if (started == 0) {
        error = "thread: " + errorText(e.code().value());
        return nullptr;
      }
      break; // the threads already running serve every lookup, only slower
    }
  }
  return lookup;
}

HostLookup::~HostLookup() {
  std::lock_guard lock(state_->mu);
  state_->stopping = true;
  state_->wake.notify_all();
}

int HostLookup::eventFd() const { return state_->eventFd; }

void HostLookup::submit(const std::string &host, std::uint64_t tag, std::int64_t deadlineNs) {
  std::lock_guard lock(state_->mu);
  state_->jobs.push_back({host, tag, deadlineNs});
  state_->wake.notify_one();
}

void HostLookup::collect(std::vector<LookupResult> &out) {
  std::uint64_t count;
  [[maybe_unused]] ssize_t n = ::read(state_->eventFd, &count, sizeof count);
  out.clear();
  std::lock_guard lock(state_->mu);
  if (state_->outOfMemory)
    throw std::bad_alloc();
  out.swap(state_->done);
}

} // namespace orvane

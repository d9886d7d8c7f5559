// Preloaded (LD_PRELOAD) into a program under test to make io_uring refuse
// submissions as a kernel short of memory or of completion-queue room does:
// with ORVANE_URING_SUBMIT_FAIL="ERRNO:FROM:COUNT", calls FROM to
// FROM+COUNT-1 (counting from 1; COUNT -1: every call from FROM on) of
// io_uring_submit return -ERRNO, and every other call is the library's.
// ORVANE_URING_ENTRIES, when set, is the size every ring is made with, so
// that a handful of attempts fill its queue and the program must submit
// while it queues, whatever the machine's speed.

#include <atomic>
#include <cstdlib>
#include <dlfcn.h>
#include <liburing.h>

namespace {

struct Plan {
  int error = 0;
  long from = 0, count = 0;
};

Plan plan() {
  static const Plan p = [] {
    Plan q;
    const char *v = std::getenv("ORVANE_URING_SUBMIT_FAIL");
    if (v == nullptr || *v == '\0')
      return q;
    char *end = nullptr;
    q.error = static_cast<int>(std::strtol(v, &end, 10));
    if (*end == ':')
      q.from = std::strtol(end + 1, &end, 10);
    if (*end == ':')
      q.count = std::strtol(end + 1, &end, 10);
    return q;
  }();
  return p;
}

std::atomic<long> calls{0};

} // namespace

extern "C" int io_uring_queue_init_params(unsigned entries, struct io_uring *ring,
                                          struct io_uring_params *p) {
  using Init = int (*)(unsigned, struct io_uring *, struct io_uring_params *);
  static const auto real = reinterpret_cast<Init>(::dlsym(RTLD_NEXT, "io_uring_queue_init_params"));
  if (const char *v = std::getenv("ORVANE_URING_ENTRIES"); v != nullptr && *v != '\0')
    entries = static_cast<unsigned>(std::strtoul(v, nullptr, 10));
  return real(entries, ring, p);
}

extern "C" int io_uring_submit(struct io_uring *ring) {
  using Submit = int (*)(struct io_uring *);
  static const auto real = reinterpret_cast<Submit>(::dlsym(RTLD_NEXT, "io_uring_submit"));
  long call = calls.fetch_add(1, std::memory_order_relaxed) + 1;
  Plan p = plan();
  if (p.error != 0 && call >= p.from && (p.count < 0 || call < p.from + p.count))
    return -p.error;
  return real(ring);
}

// Preloaded (LD_PRELOAD) into a program under test to make memory run out
// at a chosen point, the same on every machine: counting the allocations
// made by operator new on the threads whose name starts with
// ORVANE_FAIL_ALLOC_THREAD (every thread when it is empty or unset), the
// ORVANE_FAIL_ALLOC_AFTER-th and every later one on those threads throws
// std::bad_alloc, as allocations do once memory has run out. Without
// ORVANE_FAIL_ALLOC_AFTER nothing fails.
//
// Nothing here allocates: the environment is read with getenv and the
// thread's name with prctl, on each call.

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/prctl.h>

namespace {

std::atomic<long> seen{0};

long failFrom() {
  static const long from = [] {
    const char *v = std::getenv("ORVANE_FAIL_ALLOC_AFTER");
    return v != nullptr && *v != '\0' ? std::atol(v) : -1L;
  }();
  return from;
}

bool chosenThread() {
  const char *prefix = std::getenv("ORVANE_FAIL_ALLOC_THREAD");
  if (prefix == nullptr || *prefix == '\0')
    return true;
  char name[17] = {};
  if (::prctl(PR_GET_NAME, name, 0, 0, 0) != 0)
    return false;
  return std::strncmp(name, prefix, std::strlen(prefix)) == 0;
}

bool shouldFail() {
  long from = failFrom();
  if (from < 0 || !chosenThread())
    return false;
  return seen.fetch_add(1, std::memory_order_relaxed) + 1 >= from;
}

void *allocate(std::size_t n) {
  if (shouldFail())
    throw std::bad_alloc();
  if (void *p = std::malloc(n == 0 ? 1 : n))
    return p;
  throw std::bad_alloc();
}

} // namespace

void *operator new(std::size_t n) { return allocate(n); }
void *operator new[](std::size_t n) { return allocate(n); }
void *operator new(std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void *operator new[](std::size_t n, const std::nothrow_t &) noexcept {
  try {
    return allocate(n);
  } catch (...) {
    return nullptr;
  }
}
void operator delete(void *p) noexcept { std::free(p); }
void operator delete[](void *p) noexcept { std::free(p); }
void operator delete(void *p, std::size_t) noexcept { std::free(p); }
void operator delete[](void *p, std::size_t) noexcept { std::free(p); }

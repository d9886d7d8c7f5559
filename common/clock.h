#pragma once
// The one clock of the run: monotonic nanoseconds.

#include <cstdint>
#include <time.h>

namespace orvane {

inline std::int64_t monotonicNs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

} // namespace orvane

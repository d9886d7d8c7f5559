#pragma once
// The one reading of -timeout as the time each DNS attempt may take.

#include <cstdint>

namespace orvane {

// `seconds` x 10^9 in signed 64-bit arithmetic, wrapping as such arithmetic
// does, with 0 read as two seconds: the nanoseconds an attempt may take.
// Below zero (a negative -timeout, or a huge one that wraps below zero),
// every attempt fails at once, unsent.
constexpr std::int64_t attemptTimeoutNs(std::int64_t seconds) {
  auto ns = static_cast<std::int64_t>(static_cast<std::uint64_t>(seconds) * 1'000'000'000u);
  return ns == 0 ? 2'000'000'000 : ns;
}

// Whether `seconds` x 10^9 wraps, so that attemptTimeoutNs is not what the
// option seems to ask.
constexpr bool attemptTimeoutWraps(std::int64_t seconds) {
  std::int64_t ns = 0;
  return __builtin_mul_overflow(seconds, std::int64_t{1'000'000'000}, &ns);
}

} // namespace orvane

#pragma once
// What the run found for each name of its queue.

#include <cstdint>

namespace orvane {

// By queue index: one byte a name, allocated before the first check, so
// recording a verdict never needs memory, and the names each list gains
// come out in queue order, which is byte order.
enum class Found : std::uint8_t { Nothing, Nxdomain, Valid };

} // namespace orvane

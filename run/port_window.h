#pragma once
// The run's window fitted to the local port range.

#include <cstdint>

#include "common/config.h"

namespace orvane {

// Lowers `slots` to what the local port range leaves for the run's sockets
// (measurePortRoom), saying so once on standard error: beyond that, the
// attempts past the range would find no free port, fail unsent and count
// as resolver errors. Leaves `slots` alone when the range cannot be read.
void fitWindowToPorts(const Config &config, std::uint64_t &slots);

} // namespace orvane

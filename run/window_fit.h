#pragma once
// The run's window, fitted to what the machine leaves for its sockets: the
// local port range and the open-file limit. Past either, attempts would
// fail unsent and count as resolver errors.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/config.h"
#include "common/status.h"

namespace orvane {

struct WindowFit {
  std::uint64_t Slots = 0; // checks in flight at once, at least 1 when it fits
  std::size_t Engines = 0; // engine threads to share them
  // "warning: -workers N lowered to M: ..." lines, one for each limit that
  // lowered it, in the order they were applied.
  std::vector<std::string> Warnings;
  // No socket fits the open-file limit: the line to print.
  Status Failure;
};

// One window for the whole run: -workers, no wider than a batch or the
// `names` to check, lowered to what the local port range leaves (with an
// eighth kept for other programs; left alone when the range cannot be
// read), then to what the open-file limit leaves for sockets on a thread
// per CPU when the window is wide enough to share. A window so lowered
// may then take fewer engines, never more. Prints nothing. `names` must be
// at least 1.
WindowFit fitWindow(const Config &config, std::size_t names);

} // namespace orvane

// Fitting the window to the local port range and to the open-file limit.

#include "run/window_fit.h"

#include <algorithm>
#include <optional>

#include "common/output.h"
#include "resolve/descriptor_room.h"
#include "resolve/engine_pool.h"
#include "resolve/port_room.h"

namespace orvane {
namespace {

// The attempts past the range would find no free port, fail unsent and
// count as resolver errors.
void fitToPorts(const Config &config, WindowFit &fit) {
  std::optional<PortRoom> room = measurePortRoom();
  if (!room || fit.Slots <= room->Sockets)
    return;
  fit.Warnings.push_back(format(
      "warning: -workers %lld lowered to %llu: the local port range (%llu ports, "
      "%llu-%llu) allows no more sockets, with an eighth kept for other programs\n",
      static_cast<long long>(config.Workers), static_cast<unsigned long long>(room->Sockets),
      static_cast<unsigned long long>(room->Ports), static_cast<unsigned long long>(room->Low),
      static_cast<unsigned long long>(room->High)));
  fit.Slots = room->Sockets;
}

// Beyond what the open-file limit leaves for sockets on `engines` engines,
// attempts would fail for want of a descriptor and count as resolver
// errors. Fails when no socket fits at all.
void fitToDescriptors(const Config &config, std::uint64_t engines, WindowFit &fit) {
  DescriptorRoom room = measureDescriptorRoom(config.Resolvers, engines);
  if (room.Sockets == 0) {
    fit.Failure = Status::failure(format(
        "error: the open-file limit (%llu) leaves no descriptor for a DNS socket "
        "(%llu open, %llu kept for the run); raise it with ulimit -n; nothing was "
        "checked or written",
        static_cast<unsigned long long>(room.Limit), static_cast<unsigned long long>(room.Open),
        static_cast<unsigned long long>(room.Reserved)));
    return;
  }
  if (fit.Slots > room.Sockets) {
    fit.Warnings.push_back(format(
        "warning: -workers %lld lowered to %llu: the open-file limit (%llu) allows "
        "no more sockets\n",
        static_cast<long long>(config.Workers), static_cast<unsigned long long>(room.Sockets),
        static_cast<unsigned long long>(room.Limit)));
    fit.Slots = room.Sockets;
  }
}

} // namespace

WindowFit fitWindow(const Config &config, std::size_t names) {
  WindowFit fit;
  fit.Slots = static_cast<std::uint64_t>(config.Workers);
  fit.Slots = std::min<std::uint64_t>(fit.Slots, static_cast<std::uint64_t>(config.BatchSize));
  fit.Slots = std::min<std::uint64_t>(fit.Slots, names);
  fitToPorts(config, fit);
  fitToDescriptors(config, engineThreadsFor(fit.Slots), fit);
  if (fit.Failure.ok())
    fit.Engines = engineThreadsFor(fit.Slots);
  return fit;
}

} // namespace orvane

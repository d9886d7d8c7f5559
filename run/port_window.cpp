// Fitting the window to the local port range.

#include "run/port_window.h"

#include <unistd.h>

#include "common/output.h"
#include "resolve/port_room.h"

namespace orvane {

// Changes `slots` in place and can only lower it: a window that fits comes back as it was, with
// nothing printed.
void fitWindowToPorts(const Config &config, std::uint64_t &slots) {
  std::optional<PortRoom> room = measurePortRoom();
  if (!room || slots <= room->Sockets)
    return;
  // The line quotes the -workers setting, not `slots`: the two need not be equal, and the setting
  // is what the user can change.
  writeAll(STDERR_FILENO,
           format("warning: -workers %lld lowered to %llu: the local port range (%llu ports, "
                  "%llu-%llu) allows no more sockets, with an eighth kept for other programs\n",
                  static_cast<long long>(config.Workers),
                  static_cast<unsigned long long>(room->Sockets),
                  static_cast<unsigned long long>(room->Ports),
                  static_cast<unsigned long long>(room->Low),
                  static_cast<unsigned long long>(room->High)));
  slots = room->Sockets;
}

} // namespace orvane

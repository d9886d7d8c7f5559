#pragma once
// How many attempts the local port range lets the engine keep in flight:
// every attempt's socket holds an ephemeral port of its own while it is
// open, and once none is free the next attempt fails unsent.

#include <cstdint>
#include <optional>
#include <string_view>

namespace orvane {

struct PortRoom {
  std::uint64_t Low = 0, High = 0; // the range, both ends in it
  std::uint64_t Ports = 0;         // ports in the range, less those reserved
  std::uint64_t Sockets = 0;       // the most attempts in flight: Ports less a margin, at least 1
};

// The room that `range` (the text of net.ipv4.ip_local_port_range, "low
// high") and `reserved` (that of net.ipv4.ip_local_reserved_ports,
// "a,b-c,...", possibly empty) leave. Nothing when `range` cannot be read
// as a range: then there is nothing to fit.
std::optional<PortRoom> portRoomFrom(std::string_view range, std::string_view reserved);

// The same from this process's network namespace (the sysctls live in
// /proc/sys/net/ipv4/); nothing when they cannot be read.
std::optional<PortRoom> measurePortRoom();

} // namespace orvane

// The local port range as the kernel states it, and the room it leaves.

#include "resolve/port_room.h"

#include <gtest/gtest.h>

namespace orvane {
namespace {

TEST(PortRoom, RangeLessReservedLessAMargin) {
  const struct {
    const char *range, *reserved;
    bool readable;
    std::uint64_t ports, sockets;
  } cases[] = {
      {"32768\t60999\n", "\n", true, 28232, 24703},
      {"40000 40999", "", true, 1000, 875},
      // Only reserved ports inside the range count.
      {"40000 40999\n", "40010-40019,50000,1-3,40999,39990-40004\n", true, 984, 861},
      {"1024 1024", "", true, 1, 1},
      {"1024 1030", "1024-1030", true, 0, 1},
      {"", "", false, 0, 0},
      {"60999 32768", "", false, 0, 0},
      {"1024", "", false, 0, 0},
      {"x 2", "", false, 0, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("range \"") + c.range + "\", reserved \"" + c.reserved + "\"");
    std::optional<PortRoom> room = portRoomFrom(c.range, c.reserved);
    ASSERT_EQ(room.has_value(), c.readable);
    if (room) {
      EXPECT_EQ(room->Ports, c.ports);
      EXPECT_EQ(room->Sockets, c.sockets);
      EXPECT_LE(room->Sockets, std::max<std::uint64_t>(room->Ports, 1));
    }
  }
}

// The sysctl is one per network namespace: each test program has its own.
TEST(PortRoom, ReadsThisNetworkNamespacesRange) {
  std::optional<PortRoom> room = measurePortRoom();
  ASSERT_TRUE(room.has_value());
  EXPECT_GE(room->Low, 1u);
  EXPECT_LE(room->Low, room->High);
  EXPECT_LE(room->Sockets, room->Ports);
}

} // namespace
} // namespace orvane

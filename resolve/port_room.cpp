// The local port range, from the kernel.

#include "resolve/port_room.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace orvane {
namespace {

// Ports kept for everything else on this machine that takes an ephemeral
// port meanwhile: a local resolver's own queries, other programs, and the
// host-name lookups of this run. An eighth of the range: 3,529 of the
// usual 28,232, 125 of a range of 1,000.
constexpr std::uint64_t kMarginShare = 8;

// The next unsigned number in `text`, after blanks; false when there is none.
bool nextNumber(std::string_view &text, std::uint64_t &value) {
  while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
    text.remove_prefix(1);
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc{})
    return false;
  text.remove_prefix(static_cast<std::size_t>(end - text.data()));
  return true;
}

// The ports of `reserved` ("a,b-c,...") within [low, high].
std::uint64_t reservedWithin(std::string_view reserved, std::uint64_t low, std::uint64_t high) {
  std::uint64_t count = 0;
  while (!reserved.empty()) {
    std::size_t comma = reserved.find(',');
    std::string_view item = reserved.substr(0, comma);
    reserved.remove_prefix(comma == std::string_view::npos ? reserved.size() : comma + 1);
    std::uint64_t first = 0, last = 0;
    if (!nextNumber(item, first))
      continue;
    last = first;
    if (!item.empty() && item.front() == '-') {
      item.remove_prefix(1);
      if (!nextNumber(item, last))
        continue;
    }
    first = std::max(first, low);
    last = std::min(last, high);
    if (first <= last)
      count += last - first + 1;
  }
  return count;
}

std::optional<std::string> readSmallFile(const char *path) {
  int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::nullopt;
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0) {
      ::close(fd);
      return n == 0 ? std::optional<std::string>(std::move(text)) : std::nullopt;
    }
    text.append(buf, static_cast<std::size_t>(n));
  }
}

} // namespace

std::optional<PortRoom> portRoomFrom(std::string_view range, std::string_view reserved) {
  PortRoom room;
  if (!nextNumber(range, room.Low) || !nextNumber(range, room.High) || room.Low > room.High ||
      room.High > 65535)
    return std::nullopt;
  room.Ports = room.High - room.Low + 1;
  room.Ports -= std::min(room.Ports, reservedWithin(reserved, room.Low, room.High));
  room.Sockets = std::max<std::uint64_t>(room.Ports - room.Ports / kMarginShare, 1);
  return room;
}

std::optional<PortRoom> measurePortRoom() {
  std::optional<std::string> range = readSmallFile("/proc/sys/net/ipv4/ip_local_port_range");
  if (!range)
    return std::nullopt;
  std::optional<std::string> reserved = readSmallFile("/proc/sys/net/ipv4/ip_local_reserved_ports");
  return portRoomFrom(*range, reserved ? *reserved : std::string());
}

} // namespace orvane

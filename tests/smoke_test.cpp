// The test harness itself: tests run in a private network, with loopback up
// and no way out.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

// The network devices this process sees.
std::vector<std::string> interfaces() {
  std::vector<std::string> out;
  struct if_nameindex *list = ::if_nameindex();
  if (list == nullptr)
    return out;
  for (struct if_nameindex *i = list; i->if_index != 0; i++)
    out.emplace_back(i->if_name);
  ::if_freenameindex(list);
  return out;
}

// `text` (an IPv4 or IPv6 literal) at port 53; returns the family.
int port53(const char *text, sockaddr_storage &a, socklen_t &length) {
  a = {};
  if (std::strchr(text, ':') == nullptr) {
    auto *v4 = reinterpret_cast<sockaddr_in *>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(53);
    EXPECT_EQ(::inet_pton(AF_INET, text, &v4->sin_addr), 1) << text;
    length = sizeof *v4;
    return AF_INET;
  }
  auto *v6 = reinterpret_cast<sockaddr_in6 *>(&a);
  v6->sin6_family = AF_INET6;
  v6->sin6_port = htons(53);
  EXPECT_EQ(::inet_pton(AF_INET6, text, &v6->sin6_addr), 1) << text;
  length = sizeof *v6;
  return AF_INET6;
}

// The errno of connecting a UDP socket to `address` port 53, or 0 when the
// connect succeeds. A UDP connect only picks a route: nothing is sent.
int connectError(const char *address) {
  sockaddr_storage a;
  socklen_t length;
  int fd = ::socket(port53(address, a, length), SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return errno;
  int error = ::connect(fd, reinterpret_cast<sockaddr *>(&a), length) == 0 ? 0 : errno;
  ::close(fd);
  return error;
}

// On the machine's own network there is a route to a public address (or at
// least more than one device); in the private one, loopback is all there
// is, so a test that names a resolver outside it gets "network unreachable"
// instead of sending a packet.
TEST(Harness, RunsInAPrivateNetworkWithNoRouteOut) {
  EXPECT_EQ(interfaces(), std::vector<std::string>{"lo"});
  // Documentation ranges, as a public resolver's address would be, and a
  // private network's.
  for (const char *outside : {"192.0.2.1", "10.0.0.1", "2001:db8::1"}) {
    SCOPED_TRACE(outside);
    int error = connectError(outside);
    EXPECT_EQ(error, ENETUNREACH) << (error == 0 ? "connected" : std::strerror(error));
  }
}

TEST(Harness, BindsPort53OnLoopback) {
  for (const char *address : {"127.0.0.9", "::1"}) {
    SCOPED_TRACE(address);
    sockaddr_storage a;
    socklen_t length;
    int fd = ::socket(port53(address, a, length), SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), length), 0) << std::strerror(errno);
    ::close(fd);
  }
}

} // namespace

// Resolver entries: which ones get a query, and where it goes.

#include "resolve/resolver_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

namespace orvane {
namespace {

std::string addressText(const ResolverTarget &t) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (t.Address.ss_family == AF_INET) {
    const auto *in = reinterpret_cast<const sockaddr_in *>(&t.Address);
    ::inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(ntohs(in->sin_port));
  }
  const auto *in6 = reinterpret_cast<const sockaddr_in6 *>(&t.Address);
  ::inet_ntop(AF_INET6, &in6->sin6_addr, buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(ntohs(in6->sin6_port));
}

TEST(ResolverAddress, EntriesAsTheyAreTyped) {
  using Kind = ResolverTarget::Type;
  const struct {
    const char *entry;
    Kind kind;
    const char *where; // address:port, or the host name to look up
  } cases[] = {
      {"192.0.2.1", Kind::Address, "192.0.2.1:53"},
      {"127.0.0.2", Kind::Address, "127.0.0.2:53"},
      {"[::1]", Kind::Address, "[::1]:53"},
      {"[2001:db8::5]", Kind::Address, "[2001:db8::5]:53"},
      {"[127.0.0.3]", Kind::Address, "127.0.0.3:53"},
      {"", Kind::Address, "127.0.0.1:53"}, // the local system
      {"resolver.example", Kind::HostName, "resolver.example"},
      {"localhost", Kind::HostName, "localhost"},
      // The ":53" suffix makes these unsplittable, as typed.
      {"::1", Kind::Unusable, ""},
      {"2001:db8::5", Kind::Unusable, ""},
      {"127.0.0.2:5353", Kind::Unusable, ""},
      {"[::1]:53", Kind::Unusable, ""},
      // Neither a literal nor a host name.
      {" 127.0.0.2", Kind::Unusable, ""},
      {"127.0.0.2 ", Kind::Unusable, ""},
      {"dns .example", Kind::Unusable, ""},
      {"bad..example", Kind::Unusable, ""},
      {"-lead.example", Kind::Unusable, ""},
      {"[::1", Kind::Unusable, ""},
      {"::1]", Kind::Unusable, ""},
      // Not strict literals, but the C library would read them as addresses.
      {"01.2.3.4", Kind::Unusable, ""},
      {"1.2", Kind::Unusable, ""},
      {"0x7f.1", Kind::Unusable, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(std::string("entry \"") + c.entry + "\"");
    ResolverTarget t = parseResolverEntry(c.entry);
    ASSERT_EQ(t.Kind, c.kind);
    if (c.kind == Kind::Address) {
      EXPECT_EQ(addressText(t), c.where);
    } else if (c.kind == Kind::HostName) {
      EXPECT_EQ(t.Host, c.where);
    }
  }
}

} // namespace
} // namespace orvane

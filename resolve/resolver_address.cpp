// Resolver entries: host:port splitting and address literals.

#include "resolve/resolver_address.h"

#include <arpa/inet.h>
#include <cstring>
#include <net/if.h>
#include <netinet/in.h>

namespace orvane {
namespace {

constexpr std::uint16_t kDnsPort = 53;

// Splits "host:port" as dialers conventionally do: a bracketed host may hold
// colons; otherwise the host ends at the last colon and may hold none. So an
// entry that already carries a port, or a bare IPv6 literal, fails here.
bool splitHostPort(std::string_view hostport, std::string_view &host) {
  std::size_t last = hostport.rfind(':');
  if (last == std::string_view::npos)
    return false;
  std::size_t hostStart = 0, afterHost = 0;
  if (!hostport.empty() && hostport[0] == '[') {
    std::size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 != last)
      return false;
    host = hostport.substr(1, end - 1);
    hostStart = 1;
    afterHost = end + 1;
  } else {
    host = hostport.substr(0, last);
    if (host.find(':') != std::string_view::npos)
      return false;
  }
  if (hostport.find('[', hostStart) != std::string_view::npos ||
      hostport.find(']', afterHost) != std::string_view::npos)
    return false;
  return true;
}

// What a resolvable host name may look like: letters, digits, '-', '_' and
// dots, labels of 1 to 63 bytes not starting or ending with '-', at most 254
// bytes. Anything else (a blank, say) would not resolve, and must not reach
// the C library, which reads "1.2.3.4 " as an address.
bool isHostName(std::string_view s) {
  if (s.empty() || s.size() > 254)
    return false;
  std::size_t labelLength = 0;
  char prev = '.';
  for (char c : s) {
    if (c == '.') {
      if (prev == '.' || prev == '-')
        return false;
      labelLength = 0;
    } else if (c == '-') {
      if (prev == '.')
        return false;
      labelLength++;
    } else if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') {
      labelLength++;
    } else if (c >= '0' && c <= '9') {
      labelLength++;
    } else {
      return false;
    }
    if (labelLength > 63)
      return false;
    prev = c;
  }
  if (prev == '-')
    return false;
  // Not a strict literal, yet the C library's lookup would read it as one
  // ("1.2", "01.2.3.4", "0x7f.1"): no such host exists, so no lookup.
  in_addr ignored{};
  return ::inet_aton(std::string(s).c_str(), &ignored) == 0;
}

} // namespace

ResolverTarget parseResolverEntry(std::string_view entry) {
  ResolverTarget t;
  std::string hostport(entry);
  hostport += ":53";
  std::string_view hostView;
  if (!splitHostPort(hostport, hostView))
    return t;
  std::string host(hostView);

  if (host.empty()) {
    // Port 53 of the local system.
    auto *in = reinterpret_cast<sockaddr_in *>(&t.Address);
    in->sin_family = AF_INET;
    in->sin_port = htons(kDnsPort);
    in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    t.AddressLength = sizeof(sockaddr_in);
    t.Kind = ResolverTarget::Type::Address;
    return t;
  }
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    auto *in = reinterpret_cast<sockaddr_in *>(&t.Address);
    in->sin_family = AF_INET;
    in->sin_port = htons(kDnsPort);
    in->sin_addr = v4;
    t.AddressLength = sizeof(sockaddr_in);
    t.Kind = ResolverTarget::Type::Address;
    return t;
  }
  // IPv6, possibly with a zone ("fe80::1%eth0").
  std::string literal = host;
  std::string zone;
  if (std::size_t pct = host.find('%'); pct != std::string::npos) {
    literal = host.substr(0, pct);
    zone = host.substr(pct + 1);
  }
  in6_addr v6{};
  if (::inet_pton(AF_INET6, literal.c_str(), &v6) == 1) {
    auto *in6 = reinterpret_cast<sockaddr_in6 *>(&t.Address);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(kDnsPort);
    in6->sin6_addr = v6;
    if (!zone.empty()) {
      unsigned index = ::if_nametoindex(zone.c_str());
      if (index == 0)
        return t;
      in6->sin6_scope_id = index;
    }
    t.AddressLength = sizeof(sockaddr_in6);
    t.Kind = ResolverTarget::Type::Address;
    return t;
  }
  if (isHostName(host)) {
    t.Kind = ResolverTarget::Type::HostName;
    t.Host = std::move(host);
  }
  return t;
}

} // namespace orvane

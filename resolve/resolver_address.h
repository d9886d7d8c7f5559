#pragma once
// Turns a resolver entry into where its attempts go: the entry with ":53"
// appended, split by the usual host:port rules, then an IP literal, a host
// name to look up at every attempt, or nothing at all.

#include <string>
#include <string_view>
#include <sys/socket.h>

namespace orvane {

struct ResolverTarget {
  enum class Type { Address, HostName, Unusable };
  Type Kind = Type::Unusable;
  sockaddr_storage Address{}; // Type::Address: where the query goes (port 53 set)
  socklen_t AddressLength = 0;
  std::string Host; // Type::HostName: the name to resolve at every attempt
};

// Never fails: an entry that cannot name a host and port (an unbracketed
// IPv6 literal, an entry that already carries a port, blanks, bytes no host
// name can hold) gives Unusable, and every attempt to it fails unsent. An
// empty entry means port 53 of the local system.
ResolverTarget parseResolverEntry(std::string_view entry);

} // namespace orvane

#pragma once
// The domain check: one name's verdict from the configured resolvers.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "resolve/engine.h"

namespace orvane {

// What a check asks: resolver entries as Engine takes them, and each
// attempt's timeout in seconds (0 means 2 s).
struct CheckOptions {
  std::vector<std::string> Resolvers;
  std::int64_t TimeoutSeconds = 3;
};

// Asks options.Resolvers strictly in order for the A record of `name`: the
// first NXDOMAIN gives "nxdomain", the first NOERROR with at least one
// answer record gives "valid"; failures and other replies move on to the
// next resolver; "error" when none decided. Blocks until decided; safe to
// call from many threads at once (each call runs its own event loop).
// Returns one of the static strings "nxdomain", "valid", "error". `io` pins
// the transport (tests cover both).
std::string_view checkDomain(std::string_view name, const CheckOptions &options,
                             EngineIo io = EngineIo::Auto);

} // namespace orvane

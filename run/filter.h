#pragma once
// The known-list filter: which names of the input the run checks.

#include <cstdint>
#include <string_view>
#include <vector>

#include "lists/domain_set.h"

namespace orvane {

struct Filtered {
  // The names neither list holds, less the wildcards ("*." first), in the
  // names' order, which is byte order.
  std::vector<std::string_view> Queue;
  std::int64_t Known = 0;     // names a list holds, wildcards among them
  std::int64_t Wildcards = 0; // the other names that begin "*."
};

// Filters `names` (ascending) against the two known lists. Prints nothing.
// The walks mark the names first and the queue is then taken at its size,
// so the filter needs no memory beyond the queue and a bit per name,
// however many names it keeps; std::bad_alloc when even that is not to be
// had. From 100000 names on, half the walk runs on a thread of its own.
Filtered filterKnown(const DomainSet &names, const DomainSet &nxdomain, const DomainSet &valid);

} // namespace orvane

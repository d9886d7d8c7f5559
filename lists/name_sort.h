#pragma once
// Sorting the names of a name store in ascending byte order, fast for
// millions of them.

#include <cstdint>
#include <vector>

#include "lists/name_arena.h"

namespace orvane {

// One entry of a sorted order: its arena offset, and whether it repeats the
// name of the entry before it.
struct SortedEntry {
  std::uint64_t Key;  // working space of the sort
  std::uint64_t Word; // offset in the low 40 bits; see offset() and repeat()

  std::uint64_t offset() const { return Word & ((std::uint64_t{1} << NameArena::kOffsetBits) - 1); }
  bool repeat() const { return Word >> 63; }
};

// The entries of `arena` from offset `from` to its end, ordered by name:
// ascending unsigned bytes, a name before every longer name that begins with
// it. Of several equal names all but the first have repeat() set. `count`,
// the number of entries there, only sizes the result up front.
std::vector<SortedEntry> sortArenaEntries(const NameArena &arena, std::uint64_t from,
                                          std::size_t count);

} // namespace orvane

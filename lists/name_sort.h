#pragma once
// Sorting the names of a name store in ascending byte order, fast for
// millions of them.

#include <cstdint>
#include <utility>

#include "lists/name_arena.h"
#include "lists/page_buffer.h"

namespace orvane {

// Arena offsets in ascending order of their names, in pages of their own:
// 4 bytes each while the store's offsets fit in 32 bits (a store of up to
// about 4 GiB of names), 8 bytes beyond.
class SortedOffsets {
public:
  SortedOffsets() = default;
  SortedOffsets(PageBuffer pages, std::size_t size, bool wide)
      : pages_(std::move(pages)), size_(size), wide_(wide) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t operator[](std::size_t i) const {
    return wide_ ? static_cast<const std::uint64_t *>(pages_.data())[i]
                 : static_cast<const std::uint32_t *>(pages_.data())[i];
  }

private:
  PageBuffer pages_;
  std::size_t size_ = 0;
  bool wide_ = false;
};

// The distinct names among the `count` entries of `arena` from offset `from`
// to its end, in ascending order (unsigned bytes, a name before every longer
// name that begins with it); of equal names the first in the arena stays.
// The sort takes 16 bytes an entry while it runs; the result keeps 4 (or 8)
// a distinct name, in the same pages. Adds to `droppedBytes` the lengths of
// the names left out as repeats.
SortedOffsets sortArenaNames(const NameArena &arena, std::uint64_t from, std::size_t count,
                             std::uint64_t &droppedBytes);

} // namespace orvane

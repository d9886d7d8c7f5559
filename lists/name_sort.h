#pragma once
// Sorting the names of a name store in ascending byte order, fast for
// millions of them.

#include <cstdint>
#include <utility>

#include "lists/name_arena.h"
#include "lists/page_buffer.h"

namespace orvane {

// Arena offsets in ascending order of their names, in pages of their own.
class SortedOffsets {
public:
  SortedOffsets() = default;
  // Room for `capacity` offsets, none there yet.
  explicit SortedOffsets(std::size_t capacity) : pages_(capacity * sizeof(std::uint64_t)) {}
  SortedOffsets(PageBuffer pages, std::size_t size) : pages_(std::move(pages)), size_(size) {}

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::uint64_t operator[](std::size_t i) const {
    return static_cast<const std::uint64_t *>(pages_.data())[i];
  }
  // Within the capacity given at construction.
  void push_back(std::uint64_t offset) {
    static_cast<std::uint64_t *>(pages_.data())[size_++] = offset;
  }

private:
  PageBuffer pages_;
  std::size_t size_ = 0;
};

// The distinct names among the `count` entries of `arena` from offset `from`
// to its end, in ascending order (unsigned bytes, a name before every longer
// name that begins with it); of equal names the first in the arena stays.
// The sort takes 16 bytes an entry while it runs; the result keeps 8 a
// distinct name, in the same pages.
SortedOffsets sortArenaNames(const NameArena &arena, std::uint64_t from, std::size_t count);

} // namespace orvane

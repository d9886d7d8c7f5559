#pragma once
// The byte store behind a domain set: names appended one after another into
// blocks that never move, addressed by a 40-bit offset.

#include <cstdint>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "lists/page_buffer.h"

namespace orvane {

// Each entry is a LEB128 varint of (length + 1) followed by the name's bytes.
// The +1 keeps the first byte of every entry non-zero, so a 0 byte can mark
// the unused tail of a block and a walk in insertion order can skip it.
// Offsets are split into chunk number and position: an entry never crosses
// into another block, so one that does not fit in the current block starts a
// new block at the next chunk number. Blocks start small (a set of ten names
// should not cost megabytes) and double up to one chunk; a name larger than
// a chunk gets a block of several consecutive chunk numbers to itself. The
// offset space left unused behind a small block costs nothing.
class NameArena {
public:
  static constexpr unsigned kChunkShift = 22; // 4 MiB
  static constexpr std::uint64_t kChunkBytes = std::uint64_t{1} << kChunkShift;
  static constexpr unsigned kOffsetBits = 40; // 1 TiB of names, far past any RAM here
  static constexpr std::uint64_t kFirstBlockBytes = std::uint64_t{1} << 14;

  // Copies `name` in; returns its entry's offset. Throws std::bad_alloc when
  // memory or the offset space runs out.
  std::uint64_t append(std::string_view name);

  std::string_view at(std::uint64_t offset) const {
    const unsigned char *p = bytes(offset);
    std::uint64_t v = 0;
    unsigned shift = 0;
    while (*p & 0x80) {
      v |= std::uint64_t{*p++ & 0x7Fu} << shift;
      shift += 7;
    }
    v |= std::uint64_t{*p++} << shift;
    return {reinterpret_cast<const char *>(p), static_cast<std::size_t>(v - 1)};
  }
  void prefetch(std::uint64_t offset) const { __builtin_prefetch(bytes(offset)); }

  // Walk in insertion order: begin(), then next() until it returns end().
  std::uint64_t begin() const { return 0; }
  std::uint64_t end() const { return end_; }
  std::uint64_t next(std::uint64_t offset) const {
    std::string_view name = at(offset);
    auto after = static_cast<std::uint64_t>(name.data() + name.size() -
                                            reinterpret_cast<const char *>(bytes(offset)));
    return settle(offset + after);
  }
  // The offset of the first entry at or after `offset` (an end() taken
  // earlier may since have become the skipped tail of a block).
  std::uint64_t settle(std::uint64_t offset) const {
    if (offset < end_ && (offset & (kChunkBytes - 1)) != 0 && *bytes(offset) == 0)
      return nextChunk(offset);
    return offset;
  }

private:
  static std::uint64_t nextChunk(std::uint64_t offset) { return (offset | (kChunkBytes - 1)) + 1; }
  unsigned char *bytes(std::uint64_t offset) const {
    return chunks_[offset >> kChunkShift] + (offset & (kChunkBytes - 1));
  }

  std::vector<unsigned char *> chunks_; // chunk number -> its bytes
  std::vector<PageBuffer> blocks_;      // owners of the chunks
  std::uint64_t end_ = 0;               // next free offset
  std::uint64_t limit_ = 0;             // end of the current block's room
  std::uint64_t nextBlock_ = kFirstBlockBytes;
};

inline std::uint64_t NameArena::append(std::string_view name) {
  std::uint64_t v = std::uint64_t{name.size()} + 1;
  unsigned char head[10];
  std::size_t headLen = 0;
  for (; v >= 0x80; v >>= 7)
    head[headLen++] = static_cast<unsigned char>(v | 0x80);
  head[headLen++] = static_cast<unsigned char>(v);
  std::uint64_t need = headLen + std::uint64_t{name.size()};

  if (need > limit_ - end_) {
    // Every block has a byte past its room, so the mark always fits.
    if ((end_ & (kChunkBytes - 1)) != 0) {
      *bytes(end_) = 0; // the walk skips the rest of this block
      end_ = nextChunk(end_);
    }
    std::uint64_t room = need > nextBlock_ ? need : nextBlock_;
    std::uint64_t count = (room + kChunkBytes - 1) >> kChunkShift;
    if (end_ + (count << kChunkShift) > std::uint64_t{1} << kOffsetBits)
      throw std::bad_alloc();
    blocks_.emplace_back(room + 1);
    auto *base = static_cast<unsigned char *>(blocks_.back().data());
    for (std::uint64_t i = 0; i < count; i++)
      chunks_.push_back(base + (i << kChunkShift));
    limit_ = end_ + room;
    if (nextBlock_ < kChunkBytes)
      nextBlock_ *= 2;
  }
  std::uint64_t offset = end_;
  unsigned char *p = bytes(offset);
  std::memcpy(p, head, headLen);
  if (!name.empty())
    std::memcpy(p + headLen, name.data(), name.size());
  end_ += need;
  return offset;
}

} // namespace orvane

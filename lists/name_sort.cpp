// Sorting the names of a name store in ascending byte order.
//
// Comparing names directly reads each one from wherever it lies in memory, a
// cache miss per comparison. Instead every round copies 8 bytes of each name,
// at the round's depth, into a key beside its offset and sorts by the key
// alone, a byte at a time (MSD radix, in place); only groups that tie on all
// 8 bytes and go on past them take another round, 8 bytes deeper. A name is
// thus fetched about once per 8 bytes of the prefix it shares with others.

#include "lists/name_sort.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cassert>
#include <cstring>
#include <limits>
#include <memory>
#include <span>
#include <system_error>
#include <thread>
#include <vector>

#include "common/signals.h"

namespace orvane {

namespace {

// One entry of the order being sorted: the key (8 bytes of the name at the
// round's depth) and a word with the offset, the bytes left, the repeat flag.
struct SortedEntry {
  std::uint64_t Key;
  std::uint64_t Word; // offset in the low 40 bits; see offset() and repeat()

  std::uint64_t offset() const { return Word & ((std::uint64_t{1} << NameArena::kOffsetBits) - 1); }
  bool repeat() const { return Word >> 63; }
};

// Word layout: offset (40 bits), then the bytes left from the round's depth
// capped at 9 (9: the name goes on past the key), then the repeat flag.
constexpr unsigned kRestShift = NameArena::kOffsetBits;
constexpr std::uint64_t kRestMask = std::uint64_t{0xF} << kRestShift;
constexpr std::uint64_t kRepeatBit = std::uint64_t{1} << 63;
constexpr std::uint64_t kPastKey = 9;
// Below this many entries an insertion sort beats another radix pass.
constexpr std::size_t kSmall = 32;
// Sorting millions of names uses a second core when there is one (the
// machines this runs on have two; more gain little against memory bandwidth).
constexpr unsigned kMaxThreads = 2;
constexpr std::size_t kThreadedFrom = 100000;

std::uint64_t restOf(const SortedEntry &e) { return (e.Word & kRestMask) >> kRestShift; }

// Zero padding makes "a" and "a\0" share a key; the capped length breaks the
// tie correctly, since with equal keys the shorter name is a prefix of the
// longer one.
void loadKey(const NameArena &arena, SortedEntry &e, std::size_t depth) {
  std::string_view name = arena.at(e.offset());
  std::size_t left = name.size() - depth;
  unsigned char b[8] = {};
  std::memcpy(b, name.data() + depth, left < 8 ? left : 8);
  std::uint64_t k;
  std::memcpy(&k, b, 8);
  if constexpr (std::endian::native == std::endian::little)
    k = __builtin_bswap64(k);
  e.Key = k;
  e.Word = (e.Word & ~kRestMask) | (left > 8 ? kPastKey : left) << kRestShift;
}

bool keyLess(const SortedEntry &a, const SortedEntry &b) {
  return a.Key != b.Key ? a.Key < b.Key : restOf(a) < restOf(b);
}

struct Round {
  std::size_t begin, end, depth;
};

class Sorter {
public:
  explicit Sorter(std::span<SortedEntry> items) : items_(items) {}

  // Orders items_[begin, end) by key, whose bytes before `digit` are equal
  // throughout; queues the groups that need a deeper round.
  void byKey(std::size_t begin, std::size_t end, unsigned digit, std::size_t depth) {
    while (end - begin > kSmall && digit < 8) {
      std::size_t count[256];
      if (!partition(begin, end, digit, count)) {
        digit++; // one shared byte value (common in names: "www.")
        continue;
      }
      std::size_t from = begin;
      for (unsigned c = 0; c < 256; c++) {
        if (count[c] > 1)
          byKey(from, from + count[c], digit + 1, depth);
        from += count[c];
      }
      return;
    }
    finish(begin, end, depth);
  }

  // One radix pass: puts items_[begin, end) in order of the key's byte
  // `digit`, counting each value's entries into `count`. Returns false, and
  // moves nothing, when all share one value.
  bool partition(std::size_t begin, std::size_t end, unsigned digit, std::size_t count[256]) {
    unsigned shift = 56 - 8 * digit;
    std::fill(count, count + 256, 0);
    for (std::size_t i = begin; i < end; i++)
      count[(items_[i].Key >> shift) & 0xFF]++;
    if (count[(items_[begin].Key >> shift) & 0xFF] == end - begin)
      return false;
    std::size_t next[256], stop[256];
    std::size_t at = begin;
    for (unsigned c = 0; c < 256; c++) {
      next[c] = at;
      at += count[c];
      stop[c] = at;
    }
    // American flag sort: cycle each misplaced entry into its bucket.
    for (unsigned c = 0; c < 256; c++) {
      while (next[c] < stop[c]) {
        SortedEntry x = items_[next[c]];
        unsigned d = (x.Key >> shift) & 0xFF;
        while (d != c) {
          std::swap(x, items_[next[d]++]);
          d = (x.Key >> shift) & 0xFF;
        }
        items_[next[c]++] = x;
      }
    }
    return true;
  }

  // Sorts everything: byKey() at depth 0 on [begin, end), then every round
  // it queued, deeper and deeper.
  void run(std::size_t begin, std::size_t end, unsigned digit, const NameArena &arena) {
    byKey(begin, end, digit, 0);
    while (!rounds.empty()) {
      Round r = rounds.back();
      rounds.pop_back();
      // The group's names lie anywhere in the arena: fetch a few ahead.
      for (std::size_t i = r.begin; i < r.end; i++) {
        arena.prefetch(items_[std::min(i + 8, r.end - 1)].offset());
        loadKey(arena, items_[i], r.depth);
      }
      byKey(r.begin, r.end, 0, r.depth);
    }
  }

  std::vector<Round> rounds;

private:
  // Sorts a small or all-equal-key range completely by (key, rest), then
  // looks at the groups of equal (key, rest).
  void finish(std::size_t begin, std::size_t end, std::size_t depth) {
    if (end - begin <= kSmall) {
      for (std::size_t i = begin + 1; i < end; i++) {
        SortedEntry x = items_[i];
        std::size_t j = i;
        for (; j > begin && keyLess(x, items_[j - 1]); j--)
          items_[j] = items_[j - 1];
        items_[j] = x;
      }
    } else {
      std::sort(items_.begin() + static_cast<std::ptrdiff_t>(begin),
                items_.begin() + static_cast<std::ptrdiff_t>(end), keyLess);
    }
    for (std::size_t i = begin; i < end;) {
      std::size_t j = i + 1;
      while (j < end && items_[j].Key == items_[i].Key && restOf(items_[j]) == restOf(items_[i]))
        j++;
      if (j - i > 1) {
        if (restOf(items_[i]) == kPastKey)
          rounds.push_back({i, j, depth + 8});
        else // the whole name is in the key: these are equal names
          for (std::size_t k = i + 1; k < j; k++)
            items_[k].Word |= kRepeatBit;
      }
      i = j;
    }
  }

  std::span<SortedEntry> items_;
};

// Work for another core: split the entries by their first bytes into pieces
// of at most 1/8 of the whole, or as small as one byte value allows, and
// let each thread take the largest piece left.
struct Piece {
  std::size_t begin, end;
  unsigned digit;
};

std::vector<Piece> splitForThreads(Sorter &sorter, std::size_t size) {
  std::vector<Piece> done, open{{0, size, 0}};
  while (!open.empty()) {
    Piece p = open.back();
    open.pop_back();
    std::size_t count[256];
    if ((p.end - p.begin) * 8 <= size || p.digit == 8) {
      done.push_back(p);
    } else if (!sorter.partition(p.begin, p.end, p.digit, count)) {
      open.push_back({p.begin, p.end, p.digit + 1});
    } else {
      std::size_t from = p.begin;
      for (unsigned c = 0; c < 256; c++) {
        if (count[c] > 0)
          open.push_back({from, from + count[c], p.digit + 1});
        from += count[c];
      }
    }
  }
  std::sort(done.begin(), done.end(),
            [](const Piece &a, const Piece &b) { return a.end - a.begin > b.end - b.begin; });
  return done;
}

// Sorts `items` in place, on a second core when there are many.
void sortEntries(const NameArena &arena, std::span<SortedEntry> items) {
  unsigned threads = std::min(std::thread::hardware_concurrency(), kMaxThreads);
  if (items.size() < kThreadedFrom || threads < 2) {
    Sorter(items).run(0, items.size(), 0, arena);
    return;
  }
  // The pieces cover disjoint ranges of `items`, so the threads share
  // nothing but the counter that hands the pieces out.
  std::vector<Piece> pieces;
  {
    Sorter splitter(items);
    pieces = splitForThreads(splitter, items.size());
  }
  std::atomic<std::size_t> nextPiece{0};
  auto work = [&] {
    Sorter sorter(items);
    for (std::size_t i; (i = nextPiece.fetch_add(1)) < pieces.size();)
      sorter.run(pieces[i].begin, pieces[i].end, pieces[i].digit, arena);
  };
  std::vector<std::thread> helpers;
  try {
    StartingThreads starting;
    for (unsigned t = 1; t < threads; t++)
      helpers.emplace_back([&work] {
        blockRunEndingSignals();
        work();
      });
  } catch (const std::system_error &) {
    // No thread to be had: this one takes every piece.
  }
  work();
  for (std::thread &t : helpers)
    t.join();
}

} // namespace

SortedOffsets sortArenaNames(const NameArena &arena, std::uint64_t from, std::size_t count,
                             std::uint64_t &droppedBytes) {
  // Pages of their own, so the offsets kept can stay where the entries were
  // and the rest go back to the system.
  PageBuffer pages(count * sizeof(SortedEntry));
  std::span<SortedEntry> items(static_cast<SortedEntry *>(pages.data()), count);
  std::uninitialized_default_construct(items.begin(), items.end());
  // The first keys come in arena order, so reading them is a sequential walk.
  std::size_t filled = 0;
  for (std::uint64_t at = arena.settle(from); at != arena.end(); at = arena.next(at)) {
    SortedEntry e{0, at};
    loadKey(arena, e, 0);
    items[filled++] = e;
  }
  assert(filled == count);
  sortEntries(arena, items);

  // The k-th offset kept goes to bytes [wk, wk + w) for a width w of 4 or
  // 8, which lie before the k-th entry's, so no entry is overwritten
  // before it is read.
  bool wide = arena.end() > std::numeric_limits<std::uint32_t>::max();
  std::size_t width = wide ? sizeof(std::uint64_t) : sizeof(std::uint32_t);
  auto *bytes = static_cast<unsigned char *>(pages.data());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < count; i++) {
    if (items[i].repeat()) {
      droppedBytes += arena.at(items[i].offset()).size();
      continue;
    }
    std::uint64_t offset = items[i].offset();
    if (wide) {
      std::memcpy(bytes + kept * width, &offset, width);
    } else {
      auto narrow = static_cast<std::uint32_t>(offset);
      std::memcpy(bytes + kept * width, &narrow, width);
    }
    kept++;
  }
  pages.shrink(kept * width);
  return SortedOffsets(std::move(pages), kept, wide);
}

} // namespace orvane

// The domain set: names in a store, in ascending order while they come that
// way, with an open-addressing table of 8-byte slots built when needed.

#include <algorithm>
#include <cassert>
#include <cstring>
#include <utility>

#include "lists/domain_list.h"
#include "lists/name_sort.h"

namespace orvane {

namespace {

constexpr unsigned kTagShift = NameArena::kOffsetBits;
constexpr std::uint64_t kOffsetMask = (std::uint64_t{1} << kTagShift) - 1;
constexpr unsigned kMinSlotBits = 4;
// Names looked up together, so that their table misses overlap.
constexpr std::size_t kGroup = 16;
// insertAll() and markMembers() walk the whole set when they are given at
// least 1/kWalkRatio as many names as it holds; for fewer, a table pays,
// except for the first few unions (smallWalksLeft_).
constexpr std::size_t kWalkRatio = 64;

__extension__ typedef unsigned __int128 Wide;

std::uint64_t fold(std::uint64_t a, std::uint64_t b) {
  Wide r = static_cast<Wide>(a) * b;
  return static_cast<std::uint64_t>(r) ^ static_cast<std::uint64_t>(r >> 64);
}

// A multiply-fold hash over 8-byte words, with the length mixed in first so
// that zero padding of the last word cannot make two names collide.
std::uint64_t hashName(std::string_view name) {
  constexpr std::uint64_t k0 = 0xa0761d6478bd642fULL;
  constexpr std::uint64_t k1 = 0xe7037ed1a0b428dbULL;
  const char *p = name.data();
  std::size_t n = name.size();
  std::uint64_t h = fold(k0 ^ n, k1);
  for (; n >= 8; p += 8, n -= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    h = fold(h ^ w, k1);
  }
  if (n > 0) {
    std::uint64_t w = 0;
    std::memcpy(&w, p, n);
    h = fold(h ^ w, k0);
  }
  return fold(h, k1 ^ k0);
}

// Top bits choose the slot, the low 24 bits are the tag: disjoint for any
// table under 2^40 slots.
std::size_t homeSlot(std::uint64_t hash, unsigned bits) {
  return static_cast<std::size_t>(hash >> (64 - bits));
}
std::uint64_t tagOf(std::uint64_t hash) {
  std::uint64_t tag = hash & 0xFFFFFF;
  return tag == 0 ? 1 : tag; // never 0, so a used slot is never 0
}

// Keep the table at most 3/4 full: linear probing then needs about two
// probes for a miss, all in one or two cache lines.
std::size_t capacityFor(unsigned bits) { return (std::size_t{3} << bits) / 4; }

unsigned bitsFor(std::size_t names) {
  unsigned bits = kMinSlotBits;
  while (capacityFor(bits) < names)
    bits++;
  return bits;
}

} // namespace

DomainSet::DomainSet(DomainSet &&other) noexcept { *this = std::move(other); }

DomainSet &DomainSet::operator=(DomainSet &&other) noexcept {
  if (this == &other)
    return *this;
  arena_ = std::exchange(other.arena_, {});
  size_ = std::exchange(other.size_, 0);
  nameBytes_ = std::exchange(other.nameBytes_, 0);
  orderedCount_ = std::exchange(other.orderedCount_, 0);
  orderedEnd_ = std::exchange(other.orderedEnd_, 0);
  lastOffset_ = std::exchange(other.lastOffset_, 0);
  unchecked_ = std::exchange(other.unchecked_, false);
  smallWalksLeft_ = std::exchange(other.smallWalksLeft_, kSmallWalks);
  slots_ = std::exchange(other.slots_, {});
  slotBits_ = std::exchange(other.slotBits_, 0);
  hasTable_.store(other.hasTable_.exchange(false));
  return *this;
}

DomainSet::Probe DomainSet::find(std::string_view name, std::uint64_t hash) const {
  const std::uint64_t *slot = slots();
  std::size_t mask = (std::size_t{1} << slotBits_) - 1;
  std::uint64_t tag = tagOf(hash);
  for (std::size_t i = homeSlot(hash, slotBits_);; i = (i + 1) & mask) {
    std::uint64_t s = slot[i];
    if (s == 0)
      return {i, false};
    if ((s >> kTagShift) == tag && arena_.at(s & kOffsetMask) == name)
      return {i, true};
  }
}

// Fills a new table from the store, walking it in order: the walk reads
// memory front to back, and the names' hashes are not kept anyway.
void DomainSet::buildTable(unsigned bits) const {
  slots_ = PageBuffer(sizeof(std::uint64_t) << bits); // zero-filled
  slotBits_ = bits;
  std::uint64_t *slot = slots();
  std::size_t mask = (std::size_t{1} << bits) - 1;
  std::uint64_t at = arena_.begin();
  while (at != arena_.end()) {
    std::uint64_t offsets[kGroup], hashes[kGroup];
    std::size_t n = 0;
    for (; n < kGroup && at != arena_.end(); n++, at = arena_.next(at)) {
      offsets[n] = at;
      hashes[n] = hashName(arena_.at(at));
      __builtin_prefetch(&slot[homeSlot(hashes[n], bits)]);
    }
    for (std::size_t j = 0; j < n; j++) {
      std::size_t i = homeSlot(hashes[j], bits);
      while (slot[i] != 0)
        i = (i + 1) & mask;
      slot[i] = tagOf(hashes[j]) << kTagShift | offsets[j];
    }
  }
}

void DomainSet::ensureTable() const {
  if (hasTable_.load(std::memory_order_acquire))
    return;
  std::lock_guard<std::mutex> hold(tableLock_);
  if (hasTable_.load(std::memory_order_relaxed))
    return;
  buildTable(bitsFor(size_ + 1));
  hasTable_.store(true, std::memory_order_release);
}

bool DomainSet::contains(std::string_view name) const {
  if (size_ == 0)
    return false;
  ensureTable();
  return find(name, hashName(name)).found;
}

std::uint64_t DomainSet::appendName(std::string_view name) {
  std::uint64_t at = arena_.append(name);
  if (orderedCount_ == size_ && (size_ == 0 || arena_.at(lastOffset_) < name)) {
    orderedCount_++;
    orderedEnd_ = arena_.end();
  }
  lastOffset_ = at;
  size_++;
  nameBytes_ += name.size();
  return at;
}

bool DomainSet::insertHashed(std::string_view name, std::uint64_t hash) {
  Probe p = find(name, hash);
  if (p.found)
    return false;
  slots()[p.index] = tagOf(hash) << kTagShift | appendName(name);
  if (size_ > capacityFor(slotBits_))
    buildTable(slotBits_ + 1);
  return true;
}

bool DomainSet::insert(std::string_view name) {
  // Ascending names are new by construction: no table needed.
  if (!hasTable_.load(std::memory_order_relaxed) && orderedCount_ == size_ &&
      (size_ == 0 || arena_.at(lastOffset_) < name)) {
    appendName(name);
    return true;
  }
  ensureTable();
  return insertHashed(name, hashName(name));
}

void DomainSet::insertHashedAll(std::span<const std::string_view> names) {
  ensureTable();
  // Hash a group, prefetch the group's home slots, then insert.
  std::uint64_t hashes[kGroup];
  for (std::size_t i = 0; i < names.size(); i += kGroup) {
    std::size_t n = std::min(kGroup, names.size() - i);
    for (std::size_t j = 0; j < n; j++) {
      hashes[j] = hashName(names[i + j]);
      __builtin_prefetch(&slots()[homeSlot(hashes[j], slotBits_)]);
    }
    for (std::size_t j = 0; j < n; j++)
      insertHashed(names[i + j], hashes[j]);
  }
}

void DomainSet::insertAll(std::span<const std::string_view> names) {
  if (names.empty())
    return;
  if (hasTable_.load(std::memory_order_relaxed) || orderedCount_ < size_) {
    insertHashedAll(names);
    return;
  }
  // An ordered set: sort the names in a scratch set, then keep those not yet
  // present. Nothing here moves a stored name, so views stay valid.
  DomainSet incoming;
  incoming.appendNames(names);
  incoming.mergeUnchecked();
  std::vector<std::string_view> fresh;
  fresh.reserve(incoming.size());
  incoming.forEachSorted([&fresh](std::string_view name) { fresh.push_back(name); });
  bool after = size_ == 0 || arena_.at(lastOffset_) < fresh.front();
  if (!after) {
    // Finding them takes a walk through the whole set. Worth it for many
    // names, and for a few now and then (a walk costs a fraction of building
    // the table); a stream of small unions gets the table instead.
    bool many = fresh.size() * kWalkRatio >= size_;
    if (!many && smallWalksLeft_ == 0) {
      insertHashedAll(fresh);
      return;
    }
    if (!many)
      smallWalksLeft_--;
    std::uint64_t at = arena_.begin();
    std::size_t k = 0, kept = 0;
    for (std::string_view name : fresh) {
      for (; k < size_ && arena_.at(at) < name; k++)
        at = arena_.next(at);
      if (k == size_ || arena_.at(at) != name)
        fresh[kept++] = name;
    }
    fresh.resize(kept);
  }
  for (std::string_view name : fresh)
    appendName(name);
}

void DomainSet::insertAll(const DomainSet &other) {
  if (&other == this || other.empty())
    return;
  std::vector<std::string_view> names;
  names.reserve(other.size());
  other.forEachSorted([&names](std::string_view name) { names.push_back(name); });
  insertAll(names);
}

void DomainSet::markMembers(std::span<const std::string_view> names,
                            std::vector<bool> &marks) const {
  assert(marks.size() == names.size());
  std::size_t i = 0;
  if (!hasTable_.load(std::memory_order_acquire) && orderedCount_ == size_ &&
      names.size() * kWalkRatio >= size_) {
    std::uint64_t at = arena_.begin();
    std::size_t k = 0;
    std::string_view current = size_ > 0 ? arena_.at(at) : std::string_view();
    for (; i < names.size(); i++) {
      std::string_view name = names[i];
      if (i > 0 && name < names[i - 1])
        break; // not ascending after all: look the rest up
      for (; k < size_ && current < name; k++) {
        at = arena_.next(at);
        current = k + 1 < size_ ? arena_.at(at) : std::string_view();
      }
      if (k < size_ && current == name)
        marks[i] = true;
    }
    if (i == names.size())
      return;
  }
  if (size_ == 0)
    return;
  ensureTable();
  std::uint64_t hashes[kGroup];
  for (; i < names.size(); i += kGroup) {
    std::size_t n = std::min(kGroup, names.size() - i);
    for (std::size_t j = 0; j < n; j++) {
      hashes[j] = hashName(names[i + j]);
      __builtin_prefetch(&slots()[homeSlot(hashes[j], slotBits_)]);
    }
    for (std::size_t j = 0; j < n; j++)
      if (find(names[i + j], hashes[j]).found)
        marks[i + j] = true;
  }
}

void DomainSet::appendNames(std::span<const std::string_view> names) {
  assert(!hasTable_.load());
  for (std::string_view name : names) {
    if (!unchecked_) {
      std::string_view last = size_ > 0 ? arena_.at(lastOffset_) : std::string_view();
      if (size_ == 0 || last < name) {
        appendName(name);
        continue;
      }
      if (last == name) // a repeat of the line before: common, and cheap to spot
        continue;
      unchecked_ = true;
    }
    lastOffset_ = arena_.append(name);
    size_++;
  }
}

// Sorts the unchecked names and copies the whole set, in order and without
// repeats, into a new store. Only for sets of which no view has been handed
// out yet: the loader's, and insertAll()'s scratch set.
void DomainSet::mergeUnchecked() {
  if (!unchecked_)
    return;
  std::vector<SortedEntry> tail = sortArenaEntries(arena_, orderedEnd_, size_ - orderedCount_);
  NameArena merged;
  std::size_t count = 0;
  std::uint64_t bytes = 0, last = 0;
  auto put = [&](std::string_view name) {
    last = merged.append(name);
    count++;
    bytes += name.size();
  };
  std::uint64_t at = arena_.begin();
  std::size_t k = 0, t = 0;
  auto skipRepeats = [&] {
    while (t < tail.size() && tail[t].repeat())
      t++;
  };
  skipRepeats();
  while (t < tail.size()) {
    // The tail's names lie anywhere in the store: fetch a few ahead.
    arena_.prefetch(tail[std::min(t + 8, tail.size() - 1)].offset());
    std::string_view name = arena_.at(tail[t].offset());
    for (; k < orderedCount_ && arena_.at(at) < name; k++, at = arena_.next(at))
      put(arena_.at(at));
    if (k == orderedCount_ || arena_.at(at) != name)
      put(name);
    t++;
    skipRepeats();
  }
  for (; k < orderedCount_; k++, at = arena_.next(at))
    put(arena_.at(at));

  arena_ = std::move(merged);
  size_ = orderedCount_ = count;
  nameBytes_ = bytes;
  orderedEnd_ = arena_.end();
  lastOffset_ = last;
  unchecked_ = false;
}

std::vector<std::string_view> DomainSet::sortedTail() const {
  std::vector<SortedEntry> entries = sortArenaEntries(arena_, orderedEnd_, size_ - orderedCount_);
  std::vector<std::string_view> tail;
  tail.reserve(entries.size());
  for (const SortedEntry &e : entries)
    tail.push_back(arena_.at(e.offset()));
  return tail;
}

std::vector<std::string_view> DomainSet::sortedNames() const {
  if (orderedCount_ == 0)
    return sortedTail();
  std::vector<std::string_view> out;
  out.reserve(size_);
  forEachSorted([&out](std::string_view name) { out.push_back(name); });
  return out;
}

} // namespace orvane

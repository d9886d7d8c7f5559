#pragma once
// A set of domain names kept in ascending byte order: the names in one
// append-only store and, when they did not arrive in order, a sorted index
// of it. Everything the run asks of a set is a walk in that order: is each
// name of an ascending list a member (the known-list filter), and the
// names in order as a list is written (the run's findings merged into them
// on the way, list_file.h).

#include <cstdint>
#include <iterator>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "lists/name_arena.h"
#include "lists/name_sort.h"

namespace orvane {

// Distinct names, each an exact byte string ("a.com" and "A.com" are two).
// Views into the set stay valid while it lives: the store never moves a
// name. Move-only: a copy of millions of names is never wanted by accident.
class DomainSet {
public:
  // Iterates the names in ascending byte order (unsigned bytes, a name
  // before every longer name that begins with it).
  class Iterator {
  public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::string_view;

    Iterator() = default;
    std::string_view operator*() const { return set_->arena_.at(offset()); }
    Iterator &operator++() {
      if (set_->order_.empty()) {
        at_ = set_->arena_.next(at_);
      } else if (pos_ + kAhead < set_->size_) {
        // In index order the names lie anywhere in the store: fetching a
        // few ahead overlaps their cache misses instead of taking one per
        // name in turn.
        set_->arena_.prefetch(set_->order_[pos_ + kAhead]);
      }
      pos_++;
      return *this;
    }
    Iterator operator++(int) {
      Iterator old = *this;
      ++*this;
      return old;
    }
    bool operator==(const Iterator &other) const { return pos_ == other.pos_; }
    // Arena offset of the current name.
    std::uint64_t offset() const { return set_->order_.empty() ? at_ : set_->order_[pos_]; }

  private:
    friend class DomainSet;
    static constexpr std::size_t kAhead = 16;
    Iterator(const DomainSet *set, std::size_t pos, std::uint64_t at)
        : set_(set), pos_(pos), at_(at) {}
    const DomainSet *set_ = nullptr;
    std::size_t pos_ = 0;  // names passed so far
    std::uint64_t at_ = 0; // the name's offset, while the store is in order
  };

  DomainSet() = default;
  DomainSet(DomainSet &&other) noexcept { *this = std::move(other); }
  DomainSet &operator=(DomainSet &&other) noexcept;
  DomainSet(const DomainSet &) = delete;
  DomainSet &operator=(const DomainSet &) = delete;

  // The set of `names`, given in any order, repeats allowed.
  static DomainSet of(std::span<const std::string_view> names);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Sum of the names' lengths, in bytes.
  std::uint64_t nameBytes() const { return nameBytes_; }

  Iterator begin() const { return {this, 0, arena_.begin()}; }
  Iterator end() const { return {this, size_, arena_.end()}; }
  // The name at position `pos` (end() at size()): a step for a set with an
  // index, at most kMarkEvery steps of a walk for one in store order.
  Iterator at(std::size_t pos) const;
  // The first name not before `name`, or end(): a binary search, over the
  // index or over the marks of a set in store order, then a short walk.
  // Lets a walk start in the middle, as a second thread's does.
  Iterator lowerBound(std::string_view name) const;

private:
  friend class DomainSetBuilder;
  // Appends a name that sorts after every name of the set; returns its offset.
  std::uint64_t append(std::string_view name);

  // A set in store order has no index to find a position in: every
  // kMarkEvery-th name's offset is kept instead (8 bytes per thousand names).
  static constexpr std::size_t kMarkEvery = 1024;

  NameArena arena_;
  // Offsets of the names in ascending order; empty while the store itself
  // is in ascending order, which is the common case (every list this tool
  // writes) and costs no index at all.
  SortedOffsets order_;
  std::vector<std::uint64_t> marks_; // while in store order: names 0, kMarkEvery, ...
  std::size_t size_ = 0;
  std::uint64_t nameBytes_ = 0;
  std::uint64_t lastOffset_ = 0; // the newest name, while the store is in order
};

// Membership of names asked in ascending order, as one walk through the
// set: each question moves the walk forward, never back, so checking a whole
// ascending list costs one pass over both.
class SortedLookup {
public:
  explicit SortedLookup(const DomainSet &set) : at_(set.begin()), end_(set.end()) {}
  // A walk whose first question is not before `from`.
  SortedLookup(const DomainSet &set, std::string_view from)
      : at_(set.lowerBound(from)), end_(set.end()) {}
  // `name` must not sort before the name of the previous call.
  bool contains(std::string_view name) {
    while (at_ != end_ && *at_ < name)
      ++at_;
    return at_ != end_ && *at_ == name;
  }

private:
  DomainSet::Iterator at_, end_;
};

// Builds a set from names that arrive one at a time, as a list file is read.
// Names in ascending order cost one comparison each and no index (the
// repeat of the name before is dropped on the spot); once one arrives out
// of order, the store is sorted once at the end and repeats dropped then.
class DomainSetBuilder {
public:
  void add(std::string_view name);
  // Every name so far came after the one before: none out of order, no repeat.
  bool strictlyAscending() const { return inOrder_ && !repeats_; }
  DomainSet finish() &&;

private:
  DomainSet set_;
  bool inOrder_ = true;
  bool repeats_ = false;
};

} // namespace orvane

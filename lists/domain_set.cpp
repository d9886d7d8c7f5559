// The sorted domain set: building it, and the union by one walk.

#include "lists/domain_set.h"

#include <cassert>

namespace orvane {

// The moved-from set is left empty and usable, not with a store it no
// longer owns.
DomainSet &DomainSet::operator=(DomainSet &&other) noexcept {
  if (this != &other) {
    arena_ = std::exchange(other.arena_, {});
    order_ = std::exchange(other.order_, {});
    size_ = std::exchange(other.size_, 0);
    nameBytes_ = std::exchange(other.nameBytes_, 0);
    lastOffset_ = std::exchange(other.lastOffset_, 0);
  }
  return *this;
}

std::uint64_t DomainSet::append(std::string_view name) {
  lastOffset_ = arena_.append(name);
  size_++;
  nameBytes_ += name.size();
  return lastOffset_;
}

DomainSet DomainSet::of(std::span<const std::string_view> names) {
  DomainSetBuilder builder;
  for (std::string_view name : names)
    builder.add(name);
  return std::move(builder).finish();
}

void DomainSet::insertSorted(std::span<const std::string_view> ascending) {
  // Past the last name of a set in store order: the store stays in order.
  std::size_t i = 0;
  if (order_.empty())
    for (; i < ascending.size() && (size_ == 0 || arena_.at(lastOffset_) < ascending[i]); i++)
      append(ascending[i]);
  if (i == ascending.size())
    return;

  // The rest lands among the names: one walk merges old and new offsets into
  // the new index. Appending first is safe: the walk over the old names goes
  // by the old index or up to the old count, never onto appended names.
  std::size_t oldSize = size_;
  std::vector<std::uint64_t> added;
  {
    SortedLookup lookup(*this);
    for (; i < ascending.size(); i++)
      if (!lookup.contains(ascending[i]))
        added.push_back(arena_.append(ascending[i]));
  }
  if (added.empty())
    return;
  SortedOffsets merged(oldSize + added.size());
  auto next = added.begin();
  Iterator at(this, 0, arena_.begin());
  for (std::size_t k = 0; k < oldSize; k++, ++at) {
    std::string_view name = *at;
    for (; next != added.end() && arena_.at(*next) < name; ++next)
      merged.push_back(*next);
    merged.push_back(at.offset());
  }
  for (; next != added.end(); ++next)
    merged.push_back(*next);
  for (std::uint64_t offset : added)
    nameBytes_ += arena_.at(offset).size();
  order_ = std::move(merged);
  size_ = order_.size();
}

void DomainSetBuilder::add(std::string_view name) {
  if (inOrder_) {
    if (set_.size_ == 0 || set_.arena_.at(set_.lastOffset_) < name) {
      set_.append(name);
      return;
    }
    if (set_.arena_.at(set_.lastOffset_) == name) { // a repeat of the line before: cheap
      repeats_ = true;
      return;
    }
    inOrder_ = false;
  }
  set_.lastOffset_ = set_.arena_.append(name);
  set_.size_++;
}

DomainSet DomainSetBuilder::finish() && {
  if (inOrder_)
    return std::move(set_);
  // Sort the whole store once; the index keeps the first of equal names.
  SortedOffsets order = sortArenaNames(set_.arena_, 0, set_.size_);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < order.size(); i++)
    bytes += set_.arena_.at(order[i]).size();
  set_.order_ = std::move(order);
  set_.size_ = set_.order_.size();
  set_.nameBytes_ = bytes;
  return std::move(set_);
}

} // namespace orvane

// The sorted domain set: building it from names in any order.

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
  set_.nameBytes_ += name.size(); // less the repeats, once the sort finds them
}

DomainSet DomainSetBuilder::finish() && {
  if (inOrder_)
    return std::move(set_);
  // Sort the whole store once; the index keeps the first of equal names.
  std::uint64_t repeatBytes = 0;
  set_.order_ = sortArenaNames(set_.arena_, 0, set_.size_, repeatBytes);
  set_.size_ = set_.order_.size();
  set_.nameBytes_ -= repeatBytes;
  return std::move(set_);
}

} // namespace orvane

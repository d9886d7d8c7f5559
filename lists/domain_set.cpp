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
    marks_ = std::exchange(other.marks_, {});
    size_ = std::exchange(other.size_, 0);
    nameBytes_ = std::exchange(other.nameBytes_, 0);
    lastOffset_ = std::exchange(other.lastOffset_, 0);
  }
  return *this;
}

std::uint64_t DomainSet::append(std::string_view name) {
  lastOffset_ = arena_.append(name);
  if (size_ % kMarkEvery == 0)
    marks_.push_back(lastOffset_);
  size_++;
  nameBytes_ += name.size();
  return lastOffset_;
}

DomainSet::Iterator DomainSet::at(std::size_t pos) const {
  if (pos >= size_)
    return end();
  if (!order_.empty())
    return {this, pos, 0};
  Iterator it(this, pos - pos % kMarkEvery, marks_[pos / kMarkEvery]);
  while (it.pos_ < pos)
    ++it;
  return it;
}

DomainSet::Iterator DomainSet::lowerBound(std::string_view name) const {
  // The last of the probed positions whose name is before `name`, so the
  // answer lies in (lo, hi]: over the index every position, in store order
  // the marks only, and then a walk of at most kMarkEvery names.
  std::size_t step = order_.empty() ? kMarkEvery : 1;
  std::size_t count = order_.empty() ? marks_.size() : size_;
  auto nameAt = [&](std::size_t i) {
    return arena_.at(order_.empty() ? marks_[i] : order_[i]);
  };
  std::size_t below = 0, above = count; // probes [below, above) unsettled
  while (below < above) {
    std::size_t mid = below + (above - below) / 2;
    if (nameAt(mid) < name)
      below = mid + 1;
    else
      above = mid;
  }
  // Probe `below` is the first not before `name`; in store order the name
  // may still lie in the stretch after the probe before it.
  if (!order_.empty())
    return below == size_ ? end() : Iterator(this, below, 0);
  if (below == 0)
    return begin();
  Iterator it = at((below - 1) * step);
  Iterator last = below * step < size_ ? at(below * step) : end();
  while (it != last && *it < name)
    ++it;
  return it;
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
  // The marks of the names that came in order until then are no use now.
  set_.marks_ = {};
  std::uint64_t repeatBytes = 0;
  set_.order_ = sortArenaNames(set_.arena_, 0, set_.size_, repeatBytes);
  set_.size_ = set_.order_.size();
  set_.nameBytes_ -= repeatBytes;
  return std::move(set_);
}

} // namespace orvane

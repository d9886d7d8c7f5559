#pragma once
// Deadlines of slots that all wait the same time: they come due in the order
// they were queued, so a FIFO list is a correct timer queue, O(1) to add,
// remove and expire. Links live in a table indexed by slot, so nothing is
// allocated after construction.

#include <cstdint>
#include <vector>

namespace orvane {

class DeadlineQueue {
public:
  explicit DeadlineQueue(std::size_t slots) : links_(slots) {}

  bool empty() const { return head_ == kNone; }
  std::uint32_t front() const { return head_; }
  std::int64_t frontDeadline() const { return links_[head_].deadline; }

  // `deadline` must not be earlier than any queued one.
  void push(std::uint32_t slot, std::int64_t deadline) {
    Link &l = links_[slot];
    l.deadline = deadline;
    l.prev = tail_;
    l.next = kNone;
    if (tail_ != kNone)
      links_[tail_].next = slot;
    else
      head_ = slot;
    tail_ = slot;
  }

  // Does nothing for a slot that is not queued.
  void remove(std::uint32_t slot) {
    Link &l = links_[slot];
    if (l.prev != kNone)
      links_[l.prev].next = l.next;
    else if (head_ == slot)
      head_ = l.next;
    else
      return;
    if (l.next != kNone)
      links_[l.next].prev = l.prev;
    else
      tail_ = l.prev;
    l.prev = l.next = kNone;
  }

private:
  static constexpr std::uint32_t kNone = ~std::uint32_t{0};
  struct Link {
    std::int64_t deadline = 0;
    std::uint32_t prev = kNone, next = kNone;
  };
  std::vector<Link> links_;
  std::uint32_t head_ = kNone, tail_ = kNone;
};

} // namespace orvane

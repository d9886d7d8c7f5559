#pragma once
// Zero-filled memory for the blocks of the domain set's name store, large
// ones taken straight from mmap.

#include <cstddef>
#include <utility>

namespace orvane {

// Pages are committed when the buffer is made, in one system call (every
// buffer here is filled, and a page fault per page cost more than a tenth
// of reading a big list), and given back to the system when the buffer is
// freed (a set of millions of names returns its memory at once, not into
// malloc's free lists). No huge pages: on the machines measured, faulting
// them in cost seven times as much as small pages, more than their fewer
// TLB misses saved. A buffer under kHeapBytes comes from the heap instead:
// a set of a few names should not cost two system calls, and unmapping
// pages that another thread of the process may have cached interrupts
// every CPU it ran on.
class PageBuffer {
public:
  static constexpr std::size_t kHeapBytes = std::size_t{64} << 10;

  PageBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be had.
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
        heap_(other.heap_) {}
  PageBuffer &operator=(PageBuffer &&other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(heap_, other.heap_);
    return *this;
  }
  PageBuffer(const PageBuffer &) = delete;
  PageBuffer &operator=(const PageBuffer &) = delete;

  void *data() const { return data_; }
  std::size_t size() const { return size_; }
  // Gives back the pages past the first `bytes` (rounded up to a page);
  // what stays keeps its place and content. A buffer from the heap keeps
  // its size.
  void shrink(std::size_t bytes);

private:
  void *data_ = nullptr;
  std::size_t size_ = 0;
  bool heap_ = false;
};

} // namespace orvane

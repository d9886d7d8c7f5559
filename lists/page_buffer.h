#pragma once
// Large zero-filled memory taken straight from mmap, for the blocks of the
// domain set's name store.

#include <cstddef>
#include <utility>

namespace orvane {

// Pages are committed when the buffer is made, in one system call (every
// buffer here is filled, and a page fault per page cost more than a tenth
// of reading a big list), and given back to the system when the buffer is
// freed (a set of millions of names returns its memory at once, not into
// malloc's free lists). No huge pages: on the machines measured, faulting
// them in cost seven times as much as small pages, more than their fewer
// TLB misses saved.
class PageBuffer {
public:
  PageBuffer() = default;
  // Throws std::bad_alloc when the memory cannot be mapped.
  explicit PageBuffer(std::size_t bytes);
  ~PageBuffer();
  PageBuffer(PageBuffer &&other) noexcept
      : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}
  PageBuffer &operator=(PageBuffer &&other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
  }
  PageBuffer(const PageBuffer &) = delete;
  PageBuffer &operator=(const PageBuffer &) = delete;

  void *data() const { return data_; }
  std::size_t size() const { return size_; }
  // Gives back the pages past the first `bytes` (rounded up to a page);
  // what stays keeps its place and content.
  void shrink(std::size_t bytes);

private:
  void *data_ = nullptr;
  std::size_t size_ = 0;
};

} // namespace orvane

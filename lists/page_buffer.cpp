// Large zero-filled memory taken straight from mmap.

#include "lists/page_buffer.h"

#include <new>
#include <sys/mman.h>

namespace orvane {

PageBuffer::PageBuffer(std::size_t bytes) {
  if (bytes == 0)
    return;
  void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED)
    throw std::bad_alloc();
  data_ = p;
  size_ = bytes;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr)
    ::munmap(data_, size_);
}

} // namespace orvane

// Zero-filled memory, large buffers taken straight from mmap.

#include "lists/page_buffer.h"

#include <cstdlib>
#include <new>
#include <sys/mman.h>
#include <unistd.h>

namespace orvane {

PageBuffer::PageBuffer(std::size_t bytes) {
  if (bytes == 0)
    return;
  if (bytes < kHeapBytes) {
    data_ = std::calloc(bytes, 1);
    if (data_ == nullptr)
      throw std::bad_alloc();
    size_ = bytes;
    heap_ = true;
    return;
  }
  void *p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED)
    throw std::bad_alloc();
  data_ = p;
  size_ = bytes;
}

void PageBuffer::shrink(std::size_t bytes) {
  if (heap_)
    return;
  auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::size_t keep = (bytes + page - 1) / page * page;
  if (keep >= size_)
    return;
  ::munmap(static_cast<char *>(data_) + keep, size_ - keep);
  size_ = keep;
  if (keep == 0)
    data_ = nullptr;
}

PageBuffer::~PageBuffer() {
  if (heap_)
    std::free(data_);
  else if (data_ != nullptr)
    ::munmap(data_, size_);
}

} // namespace orvane

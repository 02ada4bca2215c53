// The mapping through which the feature pass changes a file. The whole file
// is mapped so that every offset the file names can be tested against one
// view; only the pages the pass touches are ever read.
#include "x86prop/mapping.h"

#include <sys/mman.h>

#include <limits>

file_mapping::file_mapping(int fd, std::uint64_t size) {
  // A mapping of length 0 cannot be made, and a length that does not fit
  // in size_t would be cut short.
  if (size == 0 || size > std::numeric_limits<std::size_t>::max()) return;
  auto length = static_cast<std::size_t>(size);
  void* base = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (base == MAP_FAILED) return;
  base_ = static_cast<unsigned char*>(base);
  size_ = length;
}

file_mapping::~file_mapping() {
  // Releasing the mapping is the last act on the file; there is nothing
  // useful to do if it fails.
  if (base_ != nullptr) munmap(base_, size_);
}

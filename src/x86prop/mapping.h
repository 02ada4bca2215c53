// A shared, writable mapping of a whole open file: stores into it change the
// file. It lives only as long as the object that made it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "support/support.h"

class file_mapping {
 public:
  // Maps `size` bytes of the open file `fd` from offset 0, readable,
  // writable and shared. An empty file, or one larger than the address
  // space, is never mapped; mapped() says whether the mapping exists.
  file_mapping(int fd, std::uint64_t size);
  ~file_mapping();
  file_mapping(const file_mapping&) = delete;
  file_mapping& operator=(const file_mapping&) = delete;

  bool mapped() const { return base_ != nullptr; }
  // The mapped bytes; empty when there is no mapping.
  mutable_byte_view bytes() const { return mutable_byte_view(base_, size_); }

 private:
  unsigned char* base_ = nullptr;
  std::size_t size_ = 0;
};

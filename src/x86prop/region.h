// A region of an open file that the feature pass walks (one PT_NOTE
// segment), read through a small window.
//
// The walk asks for a few bytes at a time: a note header, an owner name, a
// property header, the feature value. The window holds up to one page of
// the region from the first byte asked for; a request outside it refills
// it at that byte. So no buffer is ever sized by a number from the file,
// no byte outside the region is read, and a small segment costs one read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "support/support.h"

// What a read of bytes the walk needs came to.
enum class read_outcome {
  ok,
  missing,  // the file ends before them: it shrank after its size was taken
  failed,   // the read failed; the errno is kept
};

class file_region {
 public:
  // One read brings a page: a segment of that size costs one call.
  static constexpr std::size_t window_size = 4096;

  // The `size` bytes of `source` at `start`, which the caller found inside
  // the file's size.
  file_region(file& source, std::uint64_t start, std::uint64_t size);

  std::uint64_t size() const { return size_; }
  bool fits(std::uint64_t offset, std::uint64_t length) const {
    return offset <= size_ && length <= size_ - offset;
  }
  // The file offset of a region offset.
  std::uint64_t file_offset(std::uint64_t offset) const { return start_ + offset; }

  // Copies the bytes at `offset` into `into` (a few bytes, never more than
  // the window); only valid after fits(offset, into.size()) held.
  read_outcome read(std::uint64_t offset, std::span<unsigned char> into);
  // The errno of the read that failed.
  int error_number() const { return error_number_; }

 private:
  bool in_window(std::uint64_t offset, std::size_t length) const {
    return offset >= window_offset_ && offset - window_offset_ <= window_filled_ &&
           length <= window_filled_ - (offset - window_offset_);
  }
  read_outcome fill(std::uint64_t offset, std::size_t needed);

  file& source_;
  std::uint64_t start_, size_;
  // Exactly as large as it can be used, so that a sanitizer sees any
  // access past its end.
  std::vector<unsigned char> window_;
  std::uint64_t window_offset_ = 0;
  std::size_t window_filled_ = 0;
  int error_number_ = 0;
};

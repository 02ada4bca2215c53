// Reading a region of a file through a window; see region.h.
#include "x86prop/region.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

file_region::file_region(file& source, std::uint64_t start, std::uint64_t size)
    : source_(source), start_(start), size_(size), window_(static_cast<std::size_t>(std::min<std::uint64_t>(size, window_size))) {}

read_outcome file_region::read(std::uint64_t offset, std::span<unsigned char> into) {
  if (!in_window(offset, into.size())) {
    read_outcome outcome = fill(offset, into.size());
    if (outcome != read_outcome::ok) return outcome;
  }
  std::memcpy(into.data(), window_.data() + (offset - window_offset_), into.size());
  return read_outcome::ok;
}

// One read: as much of the region from `offset` on as the window holds.
read_outcome file_region::fill(std::uint64_t offset, std::size_t needed) {
  auto length = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), size_ - offset));
  file::read_result got = source_.read_at(start_ + offset, std::span(window_).first(length));
  window_offset_ = offset;
  window_filled_ = got.got;
  if (got.got >= needed) return read_outcome::ok;
  if (!got.failed) return read_outcome::missing;
  error_number_ = errno;
  return read_outcome::failed;
}

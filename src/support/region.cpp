// Reading a region of a file through a window; see support.h.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/support.h"

file_region::file_region(file& source, std::uint64_t start, std::uint64_t size, std::size_t window)
    : source_(source), start_(start), bounds_{size},
      window_(static_cast<std::size_t>(std::min<std::uint64_t>(size, window))) {}

bool file_region::read(std::uint64_t offset, std::span<unsigned char> into) {
  if (!in_window(offset, into.size()) && !fill(offset, into.size())) return false;
  std::memcpy(into.data(), window_.data() + (offset - window_offset_), into.size());
  return true;
}

std::span<const unsigned char> file_region::bytes_from(std::uint64_t offset) {
  if (offset >= size() || (!in_window(offset, 1) && !fill(offset, 1))) return {};
  auto at = static_cast<std::size_t>(offset - window_offset_);
  return std::span<const unsigned char>(window_).subspan(at, window_filled_ - at);
}

// One read: as much of the region from `offset` on as the window holds.
bool file_region::fill(std::uint64_t offset, std::size_t needed) {
  auto length = static_cast<std::size_t>(std::min<std::uint64_t>(window_.size(), size() - offset));
  file::read_result got = source_.read_at(start_ + offset, std::span(window_).first(length));
  window_offset_ = offset;
  window_filled_ = got.got;
  if (got.got >= needed) return true;
  error_number_ = got.failed ? errno : 0;
  return false;
}

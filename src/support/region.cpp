// Reading a region of a file through a window; see support.h.
#include <algorithm>
#include <cerrno>
#include <cstring>

#include "support/support.h"

namespace hdrmend {

// Requests are answered from one cached window, and only a miss in in_window leads to fill, which
// restarts the window at the requested offset. The source file holds window_ and empties it on an
// overlapping write, so the next request misses and reads afresh.
file_region::file_region(file& source, std::uint64_t start, std::uint64_t size, std::size_t window)
    : source_(source), start_(start), bounds_{size},
      window_bytes_(static_cast<std::size_t>(std::min<std::uint64_t>(size, window))) {
  source_.hold(window_);
}

file_region::~file_region() { source_.let_go(window_); }

unreported file_region::read(std::uint64_t offset, std::span<unsigned char> into) {
  if (!in_window(offset, into.size()) && !fill(offset, into.size())) return false;
  std::memcpy(into.data(), window_bytes_.data() + (offset - window_offset_), into.size());
  return true;
}

std::span<const unsigned char> file_region::bytes_from(std::uint64_t offset) {
  if (offset >= size() || (!in_window(offset, 1) && !fill(offset, 1))) return {};
  auto at = static_cast<std::size_t>(offset - window_offset_);
  // Counts from window_.size, not the vector's size: after a short read the tail holds stale
  // bytes.
  return std::span<const unsigned char>(window_bytes_).subspan(at, window_.size - at);
}

// One read: as much of the region from `offset` on as the window holds.
unreported file_region::fill(std::uint64_t offset, std::size_t needed) {
  // Needs offset <= size(), or the subtraction wraps. With a 5000-byte region and a 4096-byte
  // window, offset 4500 reads 500 bytes.
  auto length = static_cast<std::size_t>(std::min<std::uint64_t>(window_bytes_.size(), size() - offset));
  // Emptied first, so the old range is not claimed while its bytes are being overwritten.
  window_.size = 0;
  file::read_result got = source_.read_at(start_ + offset, std::span(window_bytes_).first(length));
  window_offset_ = offset;
  window_.offset = start_ + offset;
  window_.size = got.got;
  if (got.got >= needed) return true;
  error_number_ = got.failed ? errno : 0;
  return false;
}

}  // namespace hdrmend

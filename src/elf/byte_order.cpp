// Unsigned numbers of 1 to 8 bytes in either byte order. Every multi-byte
// field of an object file is read and written through these.
#include <bit>
#include <cstdlib>
#include <cstring>

#include "elf/elf.h"
#include "support/support.h"

namespace hdrmend {

namespace {

[[noreturn]] void unhandled_width(int width) {
  error(_("Unhandled data length: %d\n"), width);
  std::abort();
}

// The 2-, 4- and 8-byte numbers in either order, each one load and, where
// the order is not the machine's own, one byte swap: a table of tens of
// thousands of entries is read field by field through these.
template <typename T>
T load(const unsigned char* bytes) {
  T value;
  std::memcpy(&value, bytes, sizeof value);
  return value;
}
std::uint16_t swap(std::uint16_t v) { return __builtin_bswap16(v); }
std::uint32_t swap(std::uint32_t v) { return __builtin_bswap32(v); }
std::uint64_t swap(std::uint64_t v) { return __builtin_bswap64(v); }
template <typename T>
std::uint64_t in_order(const unsigned char* bytes, std::endian order) {
  T value = load<T>(bytes);
  return order == std::endian::native ? value : swap(value);
}

// A number of `width` bytes in `order`: one load for 2, 4 and 8 bytes, a
// byte at a time for the other widths.
std::uint64_t read_in_order(const unsigned char* bytes, int width, std::endian order) {
  switch (width) {
    case 2: return in_order<std::uint16_t>(bytes, order);
    case 4: return in_order<std::uint32_t>(bytes, order);
    case 8: return in_order<std::uint64_t>(bytes, order);
    default: break;
  }
  if (width < 1 || width > 8) unhandled_width(width);
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[order == std::endian::big ? i : width - 1 - i];
  return value;
}

}  // namespace

std::uint64_t read_uint_le(const unsigned char* bytes, int width) {
  return read_in_order(bytes, width, std::endian::little);
}

std::uint64_t read_uint_be(const unsigned char* bytes, int width) {
  return read_in_order(bytes, width, std::endian::big);
}

void write_uint_le(unsigned char* bytes, std::uint64_t value, int width) {
  if (width < 0 || width > 8) unhandled_width(width);
  for (int i = 0; i < width; ++i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
}

void write_uint_be(unsigned char* bytes, std::uint64_t value, int width) {
  if (width < 0 || width > 8) unhandled_width(width);
  for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
}

}  // namespace hdrmend

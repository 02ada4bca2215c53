// Unsigned numbers of 1 to 8 bytes in either byte order. Every multi-byte
// field of an object file is read and written through these.
#include <cstdlib>

#include "elf/elf.h"
#include "support/support.h"

namespace {

[[noreturn]] void unhandled_width(int width) {
  error(_("Unhandled data length: %d\n"), width);
  std::abort();
}

}  // namespace

std::uint64_t read_uint_le(const unsigned char* bytes, int width) {
  if (width < 1 || width > 8) unhandled_width(width);
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t read_uint_be(const unsigned char* bytes, int width) {
  if (width < 1 || width > 8) unhandled_width(width);
  std::uint64_t value = 0;
  for (int i = 0; i < width; ++i) value = (value << 8) | bytes[i];
  return value;
}

void write_uint_le(unsigned char* bytes, std::uint64_t value, int width) {
  if (width < 0 || width > 8) unhandled_width(width);
  for (int i = 0; i < width; ++i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
}

void write_uint_be(unsigned char* bytes, std::uint64_t value, int width) {
  if (width < 0 || width > 8) unhandled_width(width);
  for (int i = width - 1; i >= 0; --i, value >>= 8) bytes[i] = static_cast<unsigned char>(value);
}

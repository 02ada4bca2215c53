// Unsigned numbers of 1 to 8 bytes in either byte order. Every multi-byte
// field of an object file is read and written through these.
#include <cstdlib>
#include <utility>

#include "elf/elf.h"
#include "support/support.h"

namespace {

[[noreturn]] void unhandled_width(int width) {
  error(_("Unhandled data length: %d\n"), width);
  std::abort();
}

// Byte i of the field, shifted to its place; written out without a loop, so
// that the compiler combines the bytes into a single load.
template <std::size_t... i>
std::uint64_t join_le(const unsigned char* bytes, std::index_sequence<i...>) {
  return ((std::uint64_t{bytes[i]} << (8 * i)) | ...);
}

template <std::size_t... i>
std::uint64_t join_be(const unsigned char* bytes, std::index_sequence<i...>) {
  return ((std::uint64_t{bytes[i]} << (8 * (sizeof...(i) - 1 - i))) | ...);
}

template <std::size_t width>
std::uint64_t fixed_le(const unsigned char* bytes) {
  return join_le(bytes, std::make_index_sequence<width>());
}

template <std::size_t width>
std::uint64_t fixed_be(const unsigned char* bytes) {
  return join_be(bytes, std::make_index_sequence<width>());
}

}  // namespace

// The widths that ELF fields have get a loop of fixed length, which the
// compiler turns into a single load: every header read, of every archive
// member, decodes its fields through here.
std::uint64_t read_uint_le(const unsigned char* bytes, int width) {
  switch (width) {
    case 2: return fixed_le<2>(bytes);
    case 4: return fixed_le<4>(bytes);
    case 8: return fixed_le<8>(bytes);
    default: break;
  }
  if (width < 1 || width > 8) unhandled_width(width);
  std::uint64_t value = 0;
  for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
  return value;
}

std::uint64_t read_uint_be(const unsigned char* bytes, int width) {
  switch (width) {
    case 2: return fixed_be<2>(bytes);
    case 4: return fixed_be<4>(bytes);
    case 8: return fixed_be<8>(bytes);
    default: break;
  }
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

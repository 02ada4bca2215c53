// The one writer of ELF table entries for the tests and the fuzz seeds:
// numbers in either byte order, and program-header entries of either
// class. Header only and standard library only, so that the fuzz preset,
// which builds without the tests, shares it.
//
//   field      ELFCLASS32      ELFCLASS64
//              offset width    offset width
//   p_type      0     4         0     4
//   p_flags    24     4         4     4
//   p_offset    4     4         8     8
//   p_vaddr     8     4        16     8
//   p_paddr    12     4        24     8
//   p_filesz   16     4        32     8
//   p_memsz    20     4        40     8
//   p_align    28     4        48     8
#pragma once

#include <cstddef>
#include <cstdint>

namespace elf_writer {

// Writes `value` as `width` bytes at `at`, growing `b` with zeros as far
// as needed; `Bytes` is any container of bytes (a vector or a string).
template <typename Bytes>
void put(Bytes& b, std::size_t at, std::uint64_t value, int width, bool big) {
  if (b.size() < at + static_cast<std::size_t>(width)) b.resize(at + static_cast<std::size_t>(width), 0);
  for (int i = 0; i < width; ++i) {
    int shift = 8 * (big ? width - 1 - i : i);
    b[at + static_cast<std::size_t>(i)] = static_cast<typename Bytes::value_type>((value >> shift) & 0xff);
  }
}

struct program_header {
  std::uint32_t type = 0;
  std::uint64_t offset = 0;
  std::uint64_t filesz = 0;
  std::uint64_t align = 0;
  std::uint32_t flags = 4;  // PF_R
  std::uint64_t vaddr = 0, paddr = 0, memsz = 0;
};

inline constexpr std::size_t program_header_size(bool is64) { return is64 ? 56 : 32; }

// The entry `p` of a program-header table, at `at`.
template <typename Bytes>
void put_program_header(Bytes& b, std::size_t at, bool is64, bool big, const program_header& p) {
  put(b, at, p.type, 4, big);
  if (is64) {
    put(b, at + 4, p.flags, 4, big);
    put(b, at + 8, p.offset, 8, big);
    put(b, at + 16, p.vaddr, 8, big);
    put(b, at + 24, p.paddr, 8, big);
    put(b, at + 32, p.filesz, 8, big);
    put(b, at + 40, p.memsz, 8, big);
    put(b, at + 48, p.align, 8, big);
  } else {
    put(b, at + 4, p.offset, 4, big);
    put(b, at + 8, p.vaddr, 4, big);
    put(b, at + 12, p.paddr, 4, big);
    put(b, at + 16, p.filesz, 4, big);
    put(b, at + 20, p.memsz, 4, big);
    put(b, at + 24, p.flags, 4, big);
    put(b, at + 28, p.align, 4, big);
  }
}

}  // namespace elf_writer

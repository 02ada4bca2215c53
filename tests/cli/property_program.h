// A program (or an object of any type) whose one PT_NOTE segment holds a
// program-property note with the x86 properties given, byte by byte: the
// ELF header, one program header, then the note. Each property is
// written only where a value is given; without any there is no note
// and no program header.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "harness.h"

namespace cli_fixture {

struct program {
  harness::ElfBuilder header = harness::ElfBuilder().type(3);
  std::optional<std::uint32_t> features;  // x86 feature-1 AND
  std::optional<std::uint32_t> isa;       // x86 ISA-1 needed
  std::optional<std::uint32_t> isa_used;  // x86 ISA-1 used
};

inline harness::bytes build(const program& p) {
  using harness::put;
  harness::ElfBuilder h = p.header;
  bool big = h.is_big(), is64 = h.is_64();
  std::size_t phdr = is64 ? 56 : 32, align = is64 ? 8 : 4;
  if (!p.features && !p.isa && !p.isa_used) return h.build();
  harness::bytes file = h.phoff(h.header_size()).phnum(1).build();
  file.resize(h.header_size() + phdr, 0);
  std::size_t note = file.size();
  // The note: its header, "GNU\0", then each property padded to `align`.
  std::size_t count = (p.features ? 1 : 0) + (p.isa ? 1 : 0) + (p.isa_used ? 1 : 0);
  std::size_t property_size = 8 + align;  // pr_type, pr_datasz, the value padded
  std::size_t descsz = count * property_size;
  put(file, note, 4, 4, big);
  put(file, note + 4, descsz, 4, big);
  put(file, note + 8, 5, 4, big);
  harness::append(file, std::string("GNU\0", 4));
  auto property = [&](std::uint32_t type, std::uint32_t value) {
    std::size_t at = file.size();
    put(file, at, type, 4, big);
    put(file, at + 4, 4, 4, big);
    put(file, at + 8, value, 4, big);
    file.resize(at + property_size, 0);
  };
  if (p.features) property(0xc0000002, *p.features);
  if (p.isa) property(0xc0008002, *p.isa);
  if (p.isa_used) property(0xc0010002, *p.isa_used);
  std::size_t filesz = file.size() - note;
  // PT_NOTE, p_offset, p_filesz and p_align in the class's layout.
  put(file, h.header_size(), 4, 4, big);
  if (is64) {
    put(file, h.header_size() + 8, note, 8, big);
    put(file, h.header_size() + 32, filesz, 8, big);
    put(file, h.header_size() + 48, align, 8, big);
  } else {
    put(file, h.header_size() + 4, note, 4, big);
    put(file, h.header_size() + 16, filesz, 4, big);
    put(file, h.header_size() + 28, align, 4, big);
  }
  return file;
}

}  // namespace cli_fixture

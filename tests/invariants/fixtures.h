// Fixtures the invariant and fault tests share: an executable and a
// relocatable object with an x86 feature property, and ar member headers.
#pragma once

#include <optional>
#include <string>

#include "ar_writer.h"
#include "elf_writer.h"
#include "harness.h"

namespace harness {

inline constexpr std::uint32_t feature_1_and = 0xc0000002;

// An executable or shared object whose single PT_NOTE segment holds a
// program-property note with the x86 feature-1 AND property; with
// `loader_value`, a PT_GNU_PROPERTY entry follows, leading to a note of its
// own behind the first that holds that value, as post-processing leaves
// the two.
inline bytes program_with_property(bool is64, bool big, std::uint16_t machine, std::uint16_t type,
                                   std::uint32_t value, std::optional<std::uint32_t> loader_value = std::nullopt) {
  ElfBuilder header;
  if (!is64) header.elf32();
  if (big) header.big_endian();
  std::size_t stride = is64 ? 56 : 32, phoff = is64 ? 64 : 52;
  std::size_t entries = loader_value ? 2 : 1;
  header.machine(machine).type(type).phoff(phoff).phnum(static_cast<std::uint16_t>(entries));
  bytes b = header.build();
  b.resize(phoff + entries * stride, 0);
  std::size_t align = is64 ? 8 : 4;
  std::optional<std::uint32_t> values[2] = {value, loader_value};
  for (std::size_t i = 0; i < entries; ++i) {
    std::size_t note = b.size();
    put(b, note, 4, 4, big);              // n_namesz
    put(b, note + 4, 8 + align, 4, big);  // n_descsz: one property, padded
    put(b, note + 8, 5, 4, big);          // NT_GNU_PROPERTY_TYPE_0
    append(b, std::string("GNU\0", 4));
    put(b, b.size(), feature_1_and, 4, big);
    put(b, b.size(), 4, 4, big);
    put(b, b.size(), *values[i], 4, big);
    while ((b.size() - note) % align) b.push_back(0);
    std::size_t filesz = b.size() - note;
    elf_writer::put_program_header(b, phoff + i * stride, is64, big,
                                   {.type = i == 0 ? 4u : 0x6474e553u, .offset = note, .filesz = filesz, .align = align});
  }
  return b;
}

// A relocatable object whose SHT_NOTE section holds a program-property
// note with the x86 feature-1 AND property; its section-header table has
// a null entry, that section and an empty SHT_PROGBITS one.
inline bytes relocatable_with_property(bool is64, bool big, std::uint16_t machine, std::uint32_t value) {
  ElfBuilder header;
  if (!is64) header.elf32();
  if (big) header.big_endian();
  bytes b = header.machine(machine).type(1).build();
  std::size_t align = is64 ? 8 : 4;
  std::size_t note = b.size();
  put(b, note, 4, 4, big);
  put(b, note + 4, 8 + align, 4, big);
  put(b, note + 8, 5, 4, big);
  append(b, std::string("GNU\0", 4));
  put(b, b.size(), feature_1_and, 4, big);
  put(b, b.size(), 4, 4, big);
  put(b, b.size(), value, 4, big);
  while ((b.size() - note) % align) b.push_back(0);
  std::size_t size = b.size() - note, shoff = b.size(), stride = is64 ? 64 : 40;
  b.resize(shoff + 3 * stride, 0);
  std::size_t entry = shoff + stride;
  put(b, entry + 4, 7, 4, big);  // SHT_NOTE
  put(b, entry + (is64 ? 24 : 16), note, is64 ? 8 : 4, big);
  put(b, entry + (is64 ? 32 : 20), size, is64 ? 8 : 4, big);
  put(b, entry + (is64 ? 48 : 32), align, is64 ? 8 : 4, big);
  put(b, entry + stride + 4, 1, 4, big);  // SHT_PROGBITS
  put(b, is64 ? 40 : 32, shoff, is64 ? 8 : 4, big);
  put(b, is64 ? 60 : 48, 3, 2, big);
  return b;
}

// Member headers and members, from the one ar writer.
inline std::string member_header(const std::string& name, std::size_t size) { return ar_writer::header(name, size); }
using ar_writer::member;

inline std::string text(const bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace harness

// The program-header table, decoded from the mapped file.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "elf/elf.h"
#include "support/support.h"

inline constexpr std::uint32_t pt_note = 4;

// One entry of the table, with every field widened to the ELFCLASS64 width.
struct program_header {
  std::uint32_t p_type;
  std::uint32_t p_flags;
  std::uint64_t p_offset;
  std::uint64_t p_vaddr;
  std::uint64_t p_paddr;
  std::uint64_t p_filesz;
  std::uint64_t p_memsz;
  std::uint64_t p_align;

  bool is_note() const { return p_type == pt_note; }
};

// The decoded table, in file order.
using program_header_table = std::vector<program_header>;

// Decodes the e_phnum entries at e_phoff with the layout of the header's
// class, in its byte order. Returns no table when the entries do not lie
// wholly inside `file`; an empty table is always found.
std::optional<program_header_table> decode_program_headers(byte_view file, const header_image& header);

// The program-header table, read whole and decoded.
#pragma once

#include <cstdint>
#include <vector>

#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/region.h"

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

// What reading the table came to: `missing` when its entries do not lie
// wholly inside the file's `file_size` bytes, or no longer there.
struct table_read {
  read_outcome outcome = read_outcome::ok;
  int error_number = 0;  // the errno of a failed read
  program_header_table table;
};

// Reads the e_phnum entries at e_phoff in one read and decodes them with
// the layout of the header's class, in its byte order. An empty table is
// always found, without a read.
table_read read_program_headers(file& object_file, std::uint64_t file_size, const header_image& header);

// The program-header table.
//
// Entry i lies at e_phoff + i * stride, where the stride is the class's own
// entry size (32 bytes for ELFCLASS32, 56 for ELFCLASS64); e_phentsize is not
// consulted. The two layouts order the fields differently: ELFCLASS64 moves
// p_flags up next to p_type so that the 8-byte fields stay aligned.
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
#include "x86prop/program_headers.h"

#include <cerrno>

namespace {

struct entry_field {
  std::uint8_t offset32, width32, offset64, width64;
};

enum field_index { f_type, f_flags, f_offset, f_vaddr, f_paddr, f_filesz, f_memsz, f_align, field_count };

constexpr entry_field entry_layout[field_count] = {
    {0, 4, 0, 4}, {24, 4, 4, 4}, {4, 4, 8, 8}, {8, 4, 16, 8},
    {12, 4, 24, 8}, {16, 4, 32, 8}, {20, 4, 40, 8}, {28, 4, 48, 8},
};

constexpr std::uint64_t stride32 = 32, stride64 = 56;

struct entry_reader {
  const header_image& header;
  const unsigned char* entry;

  std::uint64_t operator()(field_index i) const {
    const entry_field& f = entry_layout[i];
    return header.is_64() ? header.read_uint(entry + f.offset64, f.width64)
                          : header.read_uint(entry + f.offset32, f.width32);
  }
};

program_header decode_entry(const header_image& header, const unsigned char* entry) {
  entry_reader field{header, entry};
  return program_header{
      .p_type = static_cast<std::uint32_t>(field(f_type)),
      .p_flags = static_cast<std::uint32_t>(field(f_flags)),
      .p_offset = field(f_offset),
      .p_vaddr = field(f_vaddr),
      .p_paddr = field(f_paddr),
      .p_filesz = field(f_filesz),
      .p_memsz = field(f_memsz),
      .p_align = field(f_align),
  };
}

}  // namespace

table_read read_program_headers(file& object_file, std::uint64_t file_size, const header_image& header) {
  std::uint64_t stride = header.is_64() ? stride64 : stride32;
  std::uint32_t count = header.e_phnum;
  table_read result;
  if (count == 0) return result;
  // count is below 2^32, so its product with the stride fits in 64 bits;
  // the buffer is never larger than the file.
  std::uint64_t length = count * stride;
  if (header.e_phoff > file_size || length > file_size - header.e_phoff) {
    result.outcome = read_outcome::missing;
    return result;
  }
  std::vector<unsigned char> entries(static_cast<std::size_t>(length));
  file::read_result got = object_file.read_at(header.e_phoff, entries);
  if (got.got != entries.size()) {
    result.outcome = got.failed ? read_outcome::failed : read_outcome::missing;
    result.error_number = errno;
    return result;
  }

  result.table.reserve(count);
  for (std::uint32_t i = 0; i < count; ++i) result.table.push_back(decode_entry(header, entries.data() + i * stride));
  return result;
}

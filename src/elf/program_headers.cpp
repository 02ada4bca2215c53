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
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "elf/elf.h"

namespace hdrmend {

namespace {

constexpr entry_layout program_header_layout{{0, 4, 0, 4}, {4, 4, 8, 8}, {16, 4, 32, 8}, {28, 4, 48, 8}, 32, 56};

}  // namespace

region_entry decode_entry(const header_image& header, const unsigned char* entry, const entry_layout& layout) {
  return region_entry{
      .type = static_cast<std::uint32_t>(header.field(entry, layout.type)),
      .offset = header.field(entry, layout.offset),
      .size = header.field(entry, layout.size),
      .align = header.field(entry, layout.align),
  };
}

bool for_each_program_header(shown_name name, object_bytes object, std::uint64_t object_size,
                             const header_image& header, lazy_message unreadable, const reporter& report,
                             const entry_visitor& visit) {
  const entry_layout& layout = program_header_layout;
  std::uint64_t stride = header.is_64() ? layout.stride64 : layout.stride32;
  std::uint64_t count = header.e_phnum;
  if (count == 0) return true;
  // count is below 2^16, so its product with the stride fits in 64 bits.
  std::uint64_t length = count * stride;
  if (!bounds{object_size}.fits(header.e_phoff, length)) {
    report.error(_("%s: Program header table runs past the end of the file\n"), name.c_str());
    return false;
  }
  file_region table(object.source, object.start + header.e_phoff, length, file_region::table_window_size);
  unsigned char entry[layout.stride64];
  std::span<unsigned char> into(entry, static_cast<std::size_t>(stride));
  for (std::uint64_t i = 0; i < count; ++i) {
    if (!table.read(i * stride, into)) {
      // Bytes that are no longer there (the file shrank) are the table
      // running past the end like bytes that never were.
      if (table.error_number() != 0)
        report.error(unreadable, name.c_str(), std::strerror(table.error_number()));
      else
        report.error(_("%s: Program header table runs past the end of the file\n"), name.c_str());
      return false;
    }
    if (!visit(decode_entry(header, entry, layout))) return true;
  }
  return true;
}

std::optional<std::uint64_t> object_size(shown_name name, object_bytes object, const reporter& report) {
  struct stat st;
  if (!object.source.status(st)) {
    report.error(_("%s: stat () failed\n"), name.c_str());
    return std::nullopt;
  }
  auto file_size = static_cast<std::uint64_t>(st.st_size);
  return object.start >= file_size ? 0 : std::min(object.available, file_size - object.start);
}

}  // namespace hdrmend

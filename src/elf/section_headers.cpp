// The section-header table.
//
// Entry i lies at e_shoff + i * stride, where the stride is the class's own
// entry size (40 bytes for ELFCLASS32, 64 for ELFCLASS64); e_shentsize is not
// consulted. A file without the table has e_shoff 0. When the table has
// SHN_LORESERVE (0xff00) entries or more, e_shnum is 0 and the count is the
// sh_size of entry 0 (extended numbering); e_shnum 0 with sh_size 0 is an
// empty table.
//
//   field         ELFCLASS32      ELFCLASS64
//                 offset width    offset width
//   sh_name        0     4         0     4
//   sh_type        4     4         4     4
//   sh_flags       8     4         8     8
//   sh_addr       12     4        16     8
//   sh_offset     16     4        24     8
//   sh_size       20     4        32     8
//   sh_link       24     4        40     4
//   sh_info       28     4        44     4
//   sh_addralign  32     4        48     8
//   sh_entsize    36     4        56     8
//
// The count of an extended table comes from the file and may be any 64-bit
// number, so the table is checked against the object's size before any
// entry past the first is read, and read through a window over the table
// (file_region, of table_window_size): no buffer is sized by the count, a
// table of up to the window's size costs one read and a larger one a read
// per window.
#include <cstring>

#include "elf/elf.h"

namespace hdrmend {

namespace {

constexpr entry_layout section_header_layout{{4, 4, 4, 4}, {16, 4, 24, 8}, {20, 4, 32, 8}, {32, 4, 48, 8}, 40, 64};

void report_outside(shown_name name, const reporter& report) {
  report.error(_("%s: Section header table runs past the end of the file\n"), name.c_str());
}

// Entry `index` of the table at `offset`, which the caller found inside
// the object; none after reporting a read that did not bring it.
std::optional<region_entry> entry_at(shown_name name, file_region& object, std::uint64_t offset,
                                     std::uint64_t index, std::uint64_t stride, const header_image& header,
                                     lazy_message unreadable, const reporter& report) {
  unsigned char entry[section_header_layout.stride64];
  std::span<unsigned char> into(entry, static_cast<std::size_t>(stride));
  if (!object.read(offset + index * stride, into)) {
    if (object.error_number() == 0)
      report_outside(name, report);
    else
      report.error(unreadable, name.c_str(), std::strerror(object.error_number()));
    return std::nullopt;
  }
  return decode_entry(header, entry, section_header_layout);
}

}  // namespace

bool for_each_section_header(shown_name name, object_bytes object, std::uint64_t object_size,
                             const header_image& header, lazy_message unreadable, const reporter& report,
                             const entry_visitor& visit) {
  if (header.e_shoff == 0) return true;
  std::uint64_t stride = header.is_64() ? section_header_layout.stride64 : section_header_layout.stride32;
  bounds object_bounds{object_size};
  // Entry 0 must be there for a count of 0 to be read from it; for any
  // other count the whole table is checked first.
  if (!object_bounds.fits(header.e_shoff, stride)) {
    report_outside(name, report);
    return false;
  }
  std::uint64_t count = header.e_shnum;
  if (count == 0) {
    file_region first_entry(object.source, object.start + header.e_shoff, stride);
    std::optional<region_entry> first = entry_at(name, first_entry, 0, 0, stride, header, unreadable, report);
    if (!first) return false;
    count = first->size;
  }
  // The test on count keeps count * stride from wrapping.
  if (count > object_size / stride || !object_bounds.fits(header.e_shoff, count * stride)) {
    report_outside(name, report);
    return false;
  }
  file_region table(object.source, object.start + header.e_shoff, count * stride, file_region::table_window_size);
  for (std::uint64_t i = 0; i < count; ++i) {
    std::optional<region_entry> entry = entry_at(name, table, 0, i, stride, header, unreadable, report);
    if (!entry) return false;
    if (!visit(*entry)) return true;
  }
  return true;
}

}  // namespace hdrmend

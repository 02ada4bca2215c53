// The text line of --show and of a preview, in the words of the options
// that set each value:
//
//   NAME: ELF64 LSB, machine x86_64, type dyn, osabi Linux, abiversion 0, x86 features ibt shstk,
//         x86 isa needed baseline v2 v3
//
// (one line). Each field's value is the keyword its option accepts for
// it, or its decimal number when it has none; each property the object
// has follows, as the keywords of its bits. The line is data, not a
// message: it is not translated.
#include <string>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"

namespace hdrmend {

void render_text_line(const object_record& record, std::string& line) {
  const header_image& h = record.header;
  line += record.name;
  line += h.is_64() ? ": ELF64" : ": ELF32";
  // The byte order the header was read in: anything but MSB reads as LSB.
  line += h.ident(ei_data) == elfdata2msb ? " MSB" : " LSB";
  for (const header_field& field : header_fields) {
    std::uint32_t value = h.value(field);
    const char* keyword = shown_keyword(field.keywords, value);
    line += ", ";
    line += field.label;
    line += ' ';
    line += keyword != nullptr ? keyword : std::to_string(value);
  }
  for (std::size_t i = 0; i < property_count; ++i) {
    if (!record.properties[i]) continue;
    line += ", ";
    line += property_rows[i].label;
    line += ' ';
    line += bit_names(property_rows[i].keywords, *record.properties[i]);
  }
  line += '\n';
}

}  // namespace hdrmend

// The walk over the program headers to the x86 feature-1 AND property.
//
// The table is decoded whole before any segment is looked at; then the
// PT_NOTE segments are walked in table order, and the first x86 feature-1
// AND property ends the walk, whether or not its value had to change. Every
// bound is tested where the walk comes to it: the table when it is decoded,
// a segment when the walk reaches it.
#include "x86prop/feature_property.h"

#include "x86prop/program_headers.h"

namespace {

byte_view read_only(mutable_byte_view bytes) { return byte_view(bytes.at(0), bytes.size()); }

}  // namespace

int update_feature_property(const char* name, mutable_byte_view file, const header_image& header,
                            feature_change change) {
  std::optional<program_header_table> table = decode_program_headers(read_only(file), header);
  if (!table) {
    error(_("%s: Program header table runs past the end of the file\n"), name);
    return 1;
  }
  for (const program_header& segment : *table) {
    if (!segment.is_note()) continue;
    switch (update_note_segment(file, segment, header, change)) {
      case note_walk::found:
        return 0;
      case note_walk::invalid:
        error(_("%s: Invalid PT_NOTE segment\n"), name);
        return 1;
      case note_walk::not_found:
        break;
    }
  }
  return 0;
}

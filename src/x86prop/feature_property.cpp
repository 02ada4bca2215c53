// The walk over the program headers to the x86 feature-1 AND property.
//
// The table is read and decoded whole before any segment is looked at; then
// the PT_NOTE segments are walked in table order, and the first x86
// feature-1 AND property ends the walk. Every bound is tested against the
// file's size where the walk comes to it: the table when it is read, a
// segment when the walk reaches it. A file that shrinks meanwhile reads
// short, which is reported as the same bound failing.
#include "x86prop/feature_property.h"

#include <sys/stat.h>

#include <cstring>

#include "x86prop/program_headers.h"

namespace {

void report_unreadable(const char* name, int error_number) {
  error(_("%s: Failed to read x86 feature property: %s\n"), name, std::strerror(error_number));
}

}  // namespace

property_search find_feature_property(const char* name, file& object_file, const header_image& header) {
  struct stat st;
  if (!object_file.status(st)) {
    error(_("%s: stat () failed\n"), name);
    return {1, std::nullopt};
  }
  auto file_size = static_cast<std::uint64_t>(st.st_size);

  table_read headers = read_program_headers(object_file, file_size, header);
  if (headers.outcome == read_outcome::failed) {
    report_unreadable(name, headers.error_number);
    return {1, std::nullopt};
  }
  if (headers.outcome == read_outcome::missing) {
    error(_("%s: Program header table runs past the end of the file\n"), name);
    return {1, std::nullopt};
  }
  for (const program_header& segment : headers.table) {
    if (!segment.is_note()) continue;
    segment_search search = find_in_note_segment(object_file, file_size, segment, header);
    switch (search.walk) {
      case note_walk::found:
        return {0, search.property};
      case note_walk::invalid:
        error(_("%s: Invalid PT_NOTE segment\n"), name);
        return {1, std::nullopt};
      case note_walk::unreadable:
        report_unreadable(name, search.error_number);
        return {1, std::nullopt};
      case note_walk::not_found:
        break;
    }
  }
  return {0, std::nullopt};
}

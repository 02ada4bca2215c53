// The x86 feature pass.
//
// An executable or shared object for i386 or x86-64 records the x86
// features it was built for (ibt 1, shstk 2, lam_u48 4, lam_u57 8) in the
// x86 feature-1 AND property of its program-property note, which the loader
// finds through a PT_NOTE segment. The pass maps the whole file shared and
// writable, finds that property and rewrites its one 32-bit value in place.
// It never adds a note or a property: a file without one is left as it is.
// Only the pages of the program-header table and the notes are touched.
#include <sys/stat.h>

#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/feature_property.h"
#include "x86prop/mapping.h"
#include "x86prop/x86prop.h"

namespace {

bool is_executable_or_shared(int type) { return type == et_exec || type == et_dyn; }
bool is_x86(int machine) { return machine == em_386 || machine == em_x86_64; }

}  // namespace

int edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request) {
  // The header fields are those the file had before edit_object rewrote
  // them: the pass judges the object by what it was.
  feature_change change{request.features_on, request.features_off};
  if (!is_executable_or_shared(header.e_type) || change.empty()) return 0;
  if (!is_x86(header.e_machine)) {
    error(_("%s: Not an i386 nor x86-64 ELF file\n"), name);
    return 0;
  }

  int fd = object_file.descriptor();
  struct stat st;
  if (!object_file.status(st)) {
    error(_("%s: stat () failed\n"), name);
    return 1;
  }
  file_mapping mapping(fd, st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0);
  if (!mapping.mapped()) {
    // The change that was asked for cannot be made: a failure.
    error(_("%s: mmap () failed\n"), name);
    return 1;
  }
  return update_feature_property(name, mapping.bytes(), header, change);
}

// The x86 feature pass.
//
// An executable or shared object for i386 or x86-64 records the x86
// features it was built for (ibt 1, shstk 2, lam_u48 4, lam_u57 8) in the
// x86 feature-1 AND property of its program-property note, which the loader
// finds through a PT_NOTE segment. The pass reads the program-header table
// and the notes at their offsets, finds that property and rewrites its one
// 32-bit value in place with one write. It never adds a note or a
// property: a file without one is left as it is. Nothing is mapped, so a
// file that shrinks or a disk that is full is a message, never a signal.
#include <cerrno>
#include <cstring>

#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/x86prop.h"

namespace {

// The feature bits to set and to clear; a bit is never in both.
struct feature_change {
  std::uint32_t on = 0;
  std::uint32_t off = 0;

  bool empty() const { return on == 0 && off == 0; }
  std::uint32_t apply(std::uint32_t value) const { return (value | on) & ~off; }
};

bool is_executable_or_shared(int type) { return type == et_exec || type == et_dyn; }
bool is_x86(int machine) { return machine == em_386 || machine == em_x86_64; }

}  // namespace

bool edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request) {
  // The header fields are those the file had before edit_object rewrote
  // them: the pass judges the object by what it was.
  feature_change change{request.features_on, request.features_off};
  if (!is_executable_or_shared(header.e_type) || change.empty()) return true;
  if (!is_x86(header.e_machine)) {
    notice(_("%s: Not an i386 nor x86-64 ELF file\n"), name);
    return true;
  }

  property_lookup lookup = find_x86_property(name, object_file, header, gnu_property_x86_feature_1_and);
  if (!lookup.found) return lookup.ok;
  // The value is written back only when the change alters it.
  std::uint32_t wanted = change.apply(lookup.found->value);
  if (wanted == lookup.found->value) return true;
  unsigned char value[x86_property_value_size];
  header.write_uint(value, wanted, x86_property_value_size);
  if (!object_file.write_at(lookup.found->offset, value)) {
    error(_("%s: Failed to update x86 feature property: %s\n"), name, std::strerror(errno));
    return false;
  }
  return true;
}

property_lookup read_x86_features(const char* name, object_bytes object, const header_image& header) {
  bool has_notes = is_executable_or_shared(header.e_type) || header.e_type == et_rel;
  if (!has_notes || !is_x86(header.e_machine)) return {};
  return find_x86_property(name, object, header, gnu_property_x86_feature_1_and);
}

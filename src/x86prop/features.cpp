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
#include "x86prop/feature_property.h"
#include "x86prop/x86prop.h"

namespace {

// The feature bits to set and to clear; a bit is never in both.
struct feature_change {
  std::uint32_t on = 0;
  std::uint32_t off = 0;

  bool empty() const { return on == 0 && off == 0; }
  std::uint32_t apply(std::uint32_t value) const { return (value | on) & ~off; }
};

constexpr int feature_value_size = 4;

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

  property_search search = find_feature_property(name, object_file, header);
  if (!search.found) return search.status;
  // The value is written back only when the change alters it.
  std::uint32_t wanted = change.apply(search.found->value);
  if (wanted == search.found->value) return 0;
  unsigned char value[feature_value_size];
  header.write_uint(value, wanted, feature_value_size);
  if (!object_file.write_at(search.found->offset, value)) {
    error(_("%s: Failed to update x86 feature property: %s\n"), name, std::strerror(errno));
    return 1;
  }
  return 0;
}

feature_lookup read_x86_features(const char* name, file& object_file, const header_image& header) {
  if (!is_executable_or_shared(header.e_type) || !is_x86(header.e_machine)) return {};
  property_search search = find_feature_property(name, object_file, header);
  feature_lookup lookup;
  lookup.status = search.status;
  if (search.found) lookup.value = search.found->value;
  return lookup;
}

// The x86 feature pass.
//
// An executable or shared object for i386 or x86-64 records the x86
// features it was built for (ibt 1, shstk 2, lam_u48 4, lam_u57 8) in the
// x86 feature-1 AND property of its program-property note, and the ISA
// levels it needs (x86-64-baseline 1, v2 2, v3 4, v4 8) in the x86 ISA-1
// needed property beside it; the loader finds both through a PT_NOTE
// segment and refuses an object that needs a level the CPU lacks. The pass
// reads the program-header table and the notes at their offsets, finds the
// properties the request names in one walk and rewrites each one 32-bit
// value in place with one write. It never adds a note or a property: a
// file without one is left as it is. Nothing is mapped, so a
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

// One property value to write: where it lies, what it holds and what it is
// to hold.
struct value_change {
  x86_property old;
  std::uint32_t wanted;
};

// Writes `value` over `previous` at `offset`, whole or not at all.
bool write_value(file& object_file, const header_image& header, std::uint64_t offset, std::uint32_t value,
                 std::uint32_t previous) {
  unsigned char bytes[x86_property_value_size], old_bytes[x86_property_value_size];
  header.write_uint(bytes, value, x86_property_value_size);
  header.write_uint(old_bytes, previous, x86_property_value_size);
  return object_file.write_at(offset, bytes, old_bytes);
}

}  // namespace

bool edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request) {
  // The header fields are those the file had before edit_object rewrote
  // them: the pass judges the object by what it was.
  feature_change change{request.features_on, request.features_off};
  x86_search wanted{!change.empty(), request.isa_needed.has_value()};
  if (!is_executable_or_shared(header.e_type) || (!wanted.features && !wanted.isa_needed)) return true;
  if (!is_x86(header.e_machine)) {
    notice(_("%s: Not an i386 nor x86-64 ELF file\n"), name);
    return true;
  }

  properties_lookup lookup = find_x86_properties(name, {object_file}, header, wanted);
  if (!lookup.ok) return false;
  // A value is written back only when the request alters it.
  value_change changes[2];
  std::size_t count = 0;
  if (lookup.found.features) changes[count++] = {*lookup.found.features, change.apply(lookup.found.features->value)};
  if (lookup.found.isa_needed) changes[count++] = {*lookup.found.isa_needed, *request.isa_needed};
  bool all_written = true;
  std::size_t done = 0;
  for (; done < count && all_written; ++done) {
    const value_change& c = changes[done];
    if (c.wanted == c.old.value) continue;
    all_written = write_value(object_file, header, c.old.offset, c.wanted, c.old.value);
  }
  if (all_written) return true;
  error(_("%s: Failed to update x86 feature property: %s\n"), name, std::strerror(errno));
  // Never half written: a value already written gets its old one back.
  for (std::size_t i = 0; i + 1 < done; ++i)
    if (changes[i].wanted != changes[i].old.value)
      write_value(object_file, header, changes[i].old.offset, changes[i].old.value, changes[i].wanted);
  return false;
}

properties_lookup read_x86_properties(const char* name, object_bytes object, const header_image& header) {
  bool has_notes = is_executable_or_shared(header.e_type) || header.e_type == et_rel;
  if (!has_notes || !is_x86(header.e_machine)) return {};
  return find_x86_properties(name, object, header, {.features = true, .isa_needed = true});
}

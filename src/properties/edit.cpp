// The property edit, the reading --show makes, and the names of a
// property's bits.
//
// An x86 executable or shared object records the features it was built for
// (ibt, shstk, lam_u48, lam_u57) in the x86 feature-1 AND property of its
// program-property note, and the ISA levels it needs (x86-64-baseline to
// v4) in the x86 ISA-1 needed property beside it; the loader finds both
// through PT_GNU_PROPERTY or a PT_NOTE segment and refuses an object that
// needs a level the CPU lacks. An AArch64 one records its branch protection (bti, pac, gcs)
// in the AArch64 feature-1 AND property, which the kernel and the loader
// read to guard its pages and its returns. A relocatable object carries the
// same properties in its SHT_NOTE sections, possibly more than one of a
// type, which the linker ORs into the program. Every property row of
// properties.h is edited the same way, in the objects its scope reaches:
// the pass finds the properties the request changes in one walk and
// rewrites each 32-bit value that differs in place (every instance in a
// relocatable object), with one write each.
// In a program the value the loader reads is the one edited, and every
// other copy found is given its new value too (notes.cpp says which copies
// there are); a property that only a copy the loader does not read holds
// is refused, as writing it would change nothing the loader does.
// It never adds a note or a property: an object without one is left as it
// is. Nothing is mapped, so a file that shrinks or a disk that is full is
// a message, never a signal.
#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "elf/elf.h"
#include "properties/properties.h"
#include "support/support.h"

namespace hdrmend {

namespace {

bool is_executable_or_shared(int type) { return type == et_exec || type == et_dyn; }
bool has_notes(int type) { return is_executable_or_shared(type) || type == et_rel; }

// Whether an edit of `row` reaches an object of `type`, plain or a member;
// never for a read-only row.
bool in_scope(const property_row& row, int type, bool member) {
  if (row.edit == nullptr) return false;
  if (row.edit->scope == edit_scope::every_object) return has_notes(type);
  return !member && is_executable_or_shared(type);
}

// One property value to write: the row it belongs to, where it lies, what
// it holds and what it is to hold.
struct value_change {
  const property_row* row;
  property_instance old;
  std::uint32_t wanted;
};

// Writes `value` over `previous` at `offset`, whole or not at all.
bool write_value(file& object_file, const header_image& header, std::uint64_t offset, std::uint32_t value,
                 std::uint32_t previous) {
  unsigned char bytes[property_value_size], old_bytes[property_value_size];
  header.write_uint(bytes, value, property_value_size);
  header.write_uint(old_bytes, previous, property_value_size);
  return object_file.write_at(offset, bytes, old_bytes);
}

// Writes every change, in order; when one fails, reports it and puts the
// values written before it back.
bool write_changes(shown_name name, file& object_file, const header_image& header,
                   const std::vector<value_change>& changes) {
  for (std::size_t i = 0; i < changes.size(); ++i) {
    const value_change& c = changes[i];
    if (write_value(object_file, header, c.old.offset, c.wanted, c.old.value)) continue;
    error(c.row->edit->failed, name.c_str(), std::strerror(errno));
    for (std::size_t j = 0; j < i; ++j)
      write_value(object_file, header, changes[j].old.offset, changes[j].old.value, changes[j].wanted);
    return false;
  }
  return true;
}

// Warns when the value an edit of `row` asks for does not hold its floor's
// value in the object, naming the floor's highest bit that it does not
// hold (the highest level the code uses). The floor is read by a walk of
// its own, without messages, so that the edit's walk, its messages and
// where it stops stay what they are; a floor that cannot be read is no
// warning.
void warn_below_floor(shown_name name, object_bytes object, const header_image& header, const property_row& row,
                      const property_change& change) {
  if (!row.edit->floor) return;
  const property_id floor_row[] = {*row.edit->floor};
  std::optional<found_properties> found = find_properties(name, object, header, floor_row, reporter::dropping);
  std::optional<std::uint32_t> floor = found ? property_value(*found, floor_row[0]) : std::nullopt;
  if (!floor || rule_of(row.kind).holds(change, *floor)) return;
  std::uint32_t beyond = *floor & change.clear;
  std::uint32_t highest = std::bit_floor(beyond != 0 ? beyond : *floor);
  warning(row.edit->below, name.c_str(), bit_names(property_rows[floor_row[0]].keywords, highest).c_str());
}

}  // namespace

std::string bit_names(keyword_table table, std::uint32_t value) {
  if (value == 0) return "none";
  std::string names;
  value = for_each_named_bit(table, value, [&](const char* name) {
    names += names.empty() ? "" : " ";
    names += name;
  });
  if (value == 0) return names;
  char rest[sizeof "0xffffffff"];
  std::snprintf(rest, sizeof rest, "0x%x", static_cast<unsigned>(value));
  return names.empty() ? rest : names + " " + rest;
}

bool edit_properties(shown_name name, object_bytes object, const header_image& header,
                     const property_request& request, bool member) {
  // The header fields are those the object had before edit_object rewrote
  // them: the pass judges the object by what it was.
  std::vector<property_id> wanted;
  // The machines whose notice was said: once per object, whichever rows
  // of theirs are asked for.
  std::array<const property_machine*, property_count> noticed{};
  std::size_t noticed_count = 0;
  for (std::size_t i = 0; i < property_count; ++i) {
    const property_row& row = property_rows[i];
    if (!request[i].given() || !in_scope(row, header.e_type, member)) continue;
    if (row.belongs_to(header.e_machine)) {
      wanted.push_back(static_cast<property_id>(i));
    } else if (row.machine->foreign != nullptr &&
               std::find(noticed.begin(), noticed.begin() + noticed_count, row.machine) ==
                   noticed.begin() + noticed_count) {
      // Printed as the error line it has always been, yet the object keeps
      // its status: the pass goes on with the other rows.
      error(row.machine->foreign, name.c_str());
      noticed[noticed_count++] = row.machine;
    }
  }
  if (wanted.empty()) return true;

  std::optional<property_copies> found = find_property_copies(name, object, header, wanted, reporter::printing);
  if (!found) return false;
  // A value is written back only when the request alters it. Every copy
  // outside the loader's is given the loader's new value, so that they
  // agree again; one that lies where the loader's does is the same write.
  std::vector<value_change> changes;
  for (std::size_t i = 0; i < property_count; ++i) {
    const property_row& row = property_rows[i];
    if (!request[i].given() || !row.belongs_to(header.e_machine)) continue;
    const std::vector<property_instance>& used = found->used[i];
    const std::vector<property_instance>& others = found->others[i];
    if (used.empty()) {
      // The loader reads no copy; one in PT_NOTE alone would change
      // nothing it does, and the tool adds no property.
      if (others.empty()) continue;
      if (found->gnu_property)
        error(_("%s: PT_GNU_PROPERTY lacks the property in PT_NOTE\n"), name.c_str());
      else
        error(_("%s: No PT_GNU_PROPERTY segment for the property in PT_NOTE\n"), name.c_str());
      return false;
    }
    warn_below_floor(name, object, header, row, request[i]);
    for (const property_instance& instance : used) {
      std::uint32_t now = request[i].apply(instance.value);
      if (now != instance.value) changes.push_back({&row, instance, now});
      for (const property_instance& copy : others)
        if (copy.offset != instance.offset && copy.value != now) changes.push_back({&row, copy, now});
    }
  }
  return write_changes(name, object.source, header, changes);
}

std::optional<found_properties> read_properties(shown_name name, object_bytes object, const header_image& header,
                                                const reporter& report) {
  if (!has_notes(header.e_type)) return found_properties{};
  // On the stack: the rows of a machine are few, and --show reads every object's.
  std::array<property_id, property_count> wanted;
  std::size_t count = 0;
  for (std::size_t i = 0; i < property_count; ++i)
    if (property_rows[i].belongs_to(header.e_machine)) wanted[count++] = static_cast<property_id>(i);
  return find_properties(name, object, header, std::span(wanted.data(), count), report);
}

}  // namespace hdrmend

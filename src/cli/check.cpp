// --check: whether an object already holds what the options of an edit
// ask, judged from its record without writing anything.
//
//   --input-*            select the objects that are checked; the others
//                        are passed over. No class rule applies: a check
//                        changes no machine.
//   --output-*           the object's field equals the value.
//   a property of bits   every bit to set is set and every bit to clear is
//                        clear (--enable-x86-feature, --disable-x86-feature).
//   a property of levels the object needs no level above the one given:
//                        no bit above it is set (--x86-isa-needed), so that
//                        it loads on a CPU of that level.
//
// A property applies to the objects of its row's machines, of every type;
// one the object does not have reads as 0: no feature set, no level needed.
#include <cstdint>

#include "cli/cli.h"
#include "elf/elf.h"
#include "properties/properties.h"

namespace hdrmend {

bool field_holds(const header_image& header, const header_request& request, std::size_t field) {
  return !request.fields[field].written || header.value(header_fields[field]) == *request.fields[field].written;
}

bool property_holds(const object_record& record, const edit_request& request, std::size_t i) {
  const property_row& row = property_rows[i];
  if (!request.properties[i].given() || !row.belongs_to(record.header.e_machine)) return true;
  return rule_of(row.kind).holds(request.properties[i], record.properties[i].value_or(0));
}

bool check_selects(const header_image& header, const header_request& request) {
  for (std::size_t i = 0; i < header_field_count; ++i)
    if (request.fields[i].wanted && header.value(header_fields[i]) != *request.fields[i].wanted) return false;
  return true;
}

bool check_holds(const object_record& record, const edit_request& request) {
  for (std::size_t i = 0; i < header_field_count; ++i)
    if (!field_holds(record.header, request.header, i)) return false;
  for (std::size_t i = 0; i < property_count; ++i)
    if (!property_holds(record, request, i)) return false;
  return true;
}

}  // namespace hdrmend

// The x86 property pass: finds the 32-bit x86 properties in the
// program-property note of an object, sets and clears the bits of the x86
// feature-1 AND property of a plain executable or shared object for an
// edit, and reads them in any object without changing anything for --show.
//
// Results follow support.h; a lookup that can fail and yield a value at
// once says both in a property_lookup.
#pragma once

#include <cstdint>
#include <optional>

#include "elf/elf.h"
#include "support/support.h"

// Where the value of a 32-bit x86 property lies in the file, and what it
// holds.
struct x86_property {
  std::uint64_t offset = 0;
  std::uint32_t value = 0;
};

// What looking for a property came to: a failure (reported), or the
// property found or not.
struct property_lookup {
  bool ok = true;
  std::optional<x86_property> found;
};

// Finds the first property of type `pr_type` of a program-property note
// of `object`: through the program-header table and its PT_NOTE segments
// in table order for an executable or shared object, and through the
// section-header table and its SHT_NOTE sections in table order for a
// relocatable object (the type as `header` says). Nothing outside the
// object's bytes is read. Reports what is wrong with the object under
// `name`; never writes.
property_lookup find_x86_property(const char* name, object_bytes object, const header_image& header,
                                  std::uint32_t pr_type);
inline property_lookup find_x86_property(const char* name, file& object_file, const header_image& header,
                                         std::uint32_t pr_type) {
  return find_x86_property(name, object_bytes{object_file}, header, pr_type);
}

// Runs right after edit_object accepted the same plain file, with the
// header as edit_object read it (its decoded fields the file's old ones)
// and the request's feature masks.
bool edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request);

// The x86 feature-1 AND property of an i386 or x86-64 executable, shared
// object or relocatable object, plain or an archive member, read without
// changing anything from `object`, whose file may be open read-only.
// Failures are reported under `name` with the pass's own messages; an
// object of another type or machine is no failure and has no property.
property_lookup read_x86_features(const char* name, object_bytes object, const header_image& header);
inline property_lookup read_x86_features(const char* name, file& object_file, const header_image& header) {
  return read_x86_features(name, object_bytes{object_file}, header);
}

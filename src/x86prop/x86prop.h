// The x86 property pass: finds the 32-bit x86 properties in the
// program-property note of an executable or shared object, sets and clears
// the bits of its x86 feature-1 AND property and sets its x86 ISA-1 needed
// value for an edit, and reads both without changing anything for --show.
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

// The x86 properties of one object that a walk looks for, and what it
// found of them: the first property of each type, if any.
struct x86_search {
  bool features = false;    // the x86 feature-1 AND property
  bool isa_needed = false;  // the x86 ISA-1 needed property
};
struct x86_properties {
  std::optional<x86_property> features;
  std::optional<x86_property> isa_needed;
};
struct properties_lookup {
  bool ok = true;
  x86_properties found;
};

// Reads the program-header table of `object_file`, an executable or shared
// object described by `header`, walks its PT_NOTE segments in table order
// and stops as soon as it has found the first property of every type in
// `wanted` in a program-property note. Reports what is wrong with the file
// under `name`, once; never writes.
properties_lookup find_x86_properties(const char* name, file& object_file, const header_image& header,
                                      x86_search wanted);

// Runs right after edit_object accepted the same plain file, with the
// header as edit_object read it (its decoded fields the file's old ones),
// the request's feature masks and its ISA level.
bool edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request);

// The x86 feature-1 AND property of a plain i386 or x86-64 executable or
// shared object, read without changing anything from `object_file`, which
// may be open read-only. Failures are reported under `name` with the
// pass's own messages; a file of another type or machine is no failure
// and has no property.
property_lookup read_x86_features(const char* name, file& object_file, const header_image& header);

// The values of an object's x86 properties as --show prints them, each
// empty when the object has no such property or it was not read.
struct x86_values {
  std::optional<std::uint32_t> features;
  std::optional<std::uint32_t> isa_needed;
};
struct x86_values_lookup {
  bool ok = true;
  x86_values values;
};

// Both x86 properties of a plain i386 or x86-64 executable or shared
// object, read in one walk, as read_x86_features reads one.
x86_values_lookup read_x86_values(const char* name, file& object_file, const header_image& header);

// The x86 property pass: finds the 32-bit x86 properties in the
// program-property note of an object (the x86 feature-1 AND property and
// the x86 ISA-1 needed property), sets and clears the feature bits and
// sets the ISA level of a plain executable or shared object for an edit,
// and reads both in any object without changing anything for --show.
//
// Results follow support.h; a lookup that can fail and yield values at
// once says both in a properties_lookup.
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
// What looking for properties came to: a failure (reported, and then
// nothing found), or the properties found.
struct properties_lookup {
  bool ok = true;
  x86_properties found;
};

// Finds the first property of every type in `wanted` in the
// program-property notes of `object`: through the program-header table
// and its PT_NOTE segments in table order for an executable or shared
// object, through the section-header table and its SHT_NOTE sections in
// table order for a relocatable object (the type as `header` says). The
// walk stops once every property looked for is found. Nothing outside the
// object's bytes is read. Reports what is wrong with the object under
// `name`, once; never writes.
properties_lookup find_x86_properties(const char* name, object_bytes object, const header_image& header,
                                      x86_search wanted);

// Runs right after edit_object accepted the same plain file, with the
// header as edit_object read it (its decoded fields the file's old ones),
// the request's feature masks and its ISA level.
bool edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request);

// Both x86 properties of an i386 or x86-64 executable, shared object or
// relocatable object, plain or an archive member, read in one walk
// without changing anything from `object`, whose file may be open
// read-only. Failures are reported under `name` with the pass's own
// messages; an object of another type or machine is no failure and has no
// property.
properties_lookup read_x86_properties(const char* name, object_bytes object, const header_image& header);

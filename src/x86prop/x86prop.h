// The x86 property pass: finds the 32-bit x86 properties in the
// program-property note of an executable or shared object, sets and clears
// the bits of its x86 feature-1 AND property for an edit, and reads them
// without changing anything for --show.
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

// Reads the program-header table of `object_file`, an executable or shared
// object described by `header`, walks its PT_NOTE segments in table order
// and stops at the first property of type `pr_type` of a program-property
// note. Reports what is wrong with the file under `name`; never writes.
property_lookup find_x86_property(const char* name, file& object_file, const header_image& header,
                                  std::uint32_t pr_type);

// Runs right after edit_object accepted the same plain file, with the
// header as edit_object read it (its decoded fields the file's old ones)
// and the request's feature masks.
bool edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request);

// The x86 feature-1 AND property of a plain i386 or x86-64 executable or
// shared object, read without changing anything from `object_file`, which
// may be open read-only. Failures are reported under `name` with the
// pass's own messages; a file of another type or machine is no failure
// and has no property.
property_lookup read_x86_features(const char* name, file& object_file, const header_image& header);

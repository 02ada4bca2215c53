// Finding the x86 feature-1 AND property of an executable or shared object.
#pragma once

#include <optional>

#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/notes.h"

// What the search came to. A failure has been reported, and then no
// property is given.
struct property_search {
  int status = 0;
  std::optional<feature_value> found;
};

// Takes the size of `object_file`, an executable or shared object described
// by `header`, reads its program-header table, walks its PT_NOTE segments in
// table order and stops at the first x86 feature-1 AND property. Reports
// what is wrong with the file under `name`; never writes.
property_search find_feature_property(const char* name, file& object_file, const header_image& header);

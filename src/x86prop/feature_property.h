// Finding and updating the x86 feature-1 AND property in a mapped file.
#pragma once

#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/notes.h"

// Decodes the program-header table of `file`, an executable or shared
// object described by `header`, walks its PT_NOTE segments in table order
// and applies `change` to the first x86 feature-1 AND property. Reports
// what is wrong with the file under `name`. Returns 0, or 1 after a
// reported failure, in which case nothing was written.
int update_feature_property(const char* name, mutable_byte_view file, const header_image& header,
                            feature_change change);

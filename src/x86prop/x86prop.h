// The x86 feature pass: sets and clears bits of the x86 feature-1 AND
// property in the program-property note of an executable or shared object.
#pragma once

#include "elf/elf.h"
#include "support/support.h"

// Runs right after edit_object returned 0 for the same plain file, with the
// header as edit_object read it (its decoded fields the file's old ones)
// and the request's feature masks. Returns 0 or 1.
int edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request);

// The x86 feature pass: sets and clears bits of the x86 feature-1 AND
// property in the program-property note of an executable or shared object,
// and reads that property without changing anything.
#pragma once

#include <cstdint>
#include <optional>

#include "elf/elf.h"
#include "support/support.h"

// Runs right after edit_object returned 0 for the same plain file, with the
// header as edit_object read it (its decoded fields the file's old ones)
// and the request's feature masks. Returns 0 or 1.
int edit_features(const char* name, file& object_file, const header_image& header, const edit_request& request);

// The x86 feature-1 AND property of a plain i386 or x86-64 executable or
// shared object, read without changing anything.
struct feature_lookup {
  int status = 0;                       // 1 after a reported failure
  std::optional<std::uint32_t> value;   // empty when the file has no such property or is no
                                        // i386/x86-64 ET_EXEC/ET_DYN
};

// Looks the property up in `object_file`, which may be open read-only and
// is never written, with the header read from it. Failures are reported
// under `name` with the pass's own messages; a file of another type or
// machine is no failure and gets no message.
feature_lookup read_x86_features(const char* name, file& object_file, const header_image& header);

// The notes of a PT_NOTE segment and the program properties inside them.
#pragma once

#include <cstdint>

#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/program_headers.h"

// Where the value of an x86 feature-1 AND property lies in the file, and
// what it holds.
struct feature_value {
  std::uint64_t offset = 0;
  std::uint32_t value = 0;
};

// What the walk of one segment came to.
enum class note_walk {
  not_found,   // the segment holds no x86 feature-1 AND property
  found,       // the property was found
  invalid,     // a note or property does not fit, has impossible sizes, or is no longer in the file
  unreadable,  // a read of the segment failed
};

struct segment_search {
  note_walk walk = note_walk::not_found;
  feature_value property;  // when found
  int error_number = 0;    // when unreadable: the errno of the failed read
};

// Walks the notes of the PT_NOTE segment `segment` of `object_file`, whose
// size was `file_size`, with the segment's own alignment, up to the first
// x86 feature-1 AND property. Nothing beyond that property is examined.
// Numbers are read with the header's byte-order accessor.
segment_search find_in_note_segment(file& object_file, std::uint64_t file_size, const program_header& segment,
                                    const header_image& header);

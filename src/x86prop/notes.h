// The notes of a PT_NOTE segment and the program properties inside them.
#pragma once

#include <cstdint>

#include "elf/elf.h"
#include "support/support.h"
#include "x86prop/program_headers.h"

// The feature bits to set and to clear; a bit is never in both.
struct feature_change {
  std::uint32_t on = 0;
  std::uint32_t off = 0;

  bool empty() const { return on == 0 && off == 0; }
  std::uint32_t apply(std::uint32_t value) const { return (value | on) & ~off; }
};

// What the walk of one segment came to.
enum class note_walk {
  not_found,  // the segment holds no x86 feature-1 AND property
  found,      // the property was found and is now as requested
  invalid,    // a note or property does not fit, or has impossible sizes
};

// Walks the notes of the PT_NOTE segment `segment` of the mapped `file`,
// with the segment's own alignment, and applies `change` to the first x86
// feature-1 AND property found. Nothing beyond that property is examined.
// Numbers are read and written with the header's byte-order accessors.
note_walk update_note_segment(mutable_byte_view file, const program_header& segment, const header_image& header,
                              feature_change change);
